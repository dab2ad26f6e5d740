#pragma once

namespace tidemark {

// The whole service: start-up, the running tasks, and the shutdown on SIGINT, SIGTERM or SIGQUIT.
// Returns the exit status (fatal start-up failures end the process themselves).
int run_service(int argc, char** argv);

}  // namespace tidemark
