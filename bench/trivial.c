/* trivial: prints a version line and ends, the start-up floor for `kedro --version`. */
#include <stdio.h>

int main(void) {
    puts("KEDRO 1.10");
    return 0;
}
