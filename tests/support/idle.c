/* A harmless program that tests run under other names: it waits to be killed, at most 300 s. */
#include <unistd.h>

int main(void) {
  alarm(300);
  for (;;) pause();
}
