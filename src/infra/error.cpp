/*
 * Builds an error's full text by walking its cause chain from the outermost inward.
 */
#include "infra/error.hpp"

namespace tidemark {

std::string Error::describe() const {
  std::string out = context_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->context_;
  }
  return out;
}

}  // namespace tidemark
