// spawn-probe: a started child that says when it runs and then waits to be
// looked at through /proc (its fds, signals, identity, group) and killed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Only once main runs is the loader's own descriptor work done.
  int fd = atoi(argv[1]);
  if (write(fd, "r", 1) != 1) return 1;
  for (;;) pause();
}
