#include "lib.hpp"

int main() {
  ivra::run();
}
