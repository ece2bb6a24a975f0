/*
 * All work is done by ivra::run; falling off main returns zero.
 */
#include "app/lib.hpp"

int main() {
  ivra::run();
}
