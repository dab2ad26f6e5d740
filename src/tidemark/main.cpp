#include "infra/log.hpp"

int main() {
  tidemark::log::init_tracing();
  return 0;
}
