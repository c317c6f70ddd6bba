// korva-core: runs a task graph described in JSON once per stream of UDP packets.
#include <cstdio>

#include "support/fatal.hpp"

int main(int, char**) {
  std::puts("korva-core 1.1.0");
  korva::exit_process(0);
}
