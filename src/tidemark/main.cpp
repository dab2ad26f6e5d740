/*
 * Hands the command line to run_service and exits with its result.
 */
#include "tidemark/startup.hpp"

int main(int argc, char** argv) { return tidemark::run_service(argc, argv); }
