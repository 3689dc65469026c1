// s3cev40-sim: runs the firmware image on the virtual S3CEV40 board. The command line is read
// and checked (app/options), the run is wired and run (app/session).
#include "app/options.hpp"
#include "app/session.hpp"

int main(int argc, char** argv) {
  int status = 0;
  auto options = sim::parse_options(argc, argv, status);
  if (!options) return status;
  sim::Session session(std::move(*options));
  if (int error = session.wire()) return error;
  return session.run();
}
