// Entry point: sets the heap up, then hands over to the application's run function.
#include "app/run.hpp"
#include "util/heap.hpp"

int main() {
  util::heap::keep_freed_memory();
  app::run();
}
