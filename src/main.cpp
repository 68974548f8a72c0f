// Entry point: hands over to the application's run function.
#include "app/run.hpp"

int main() { app::run(); }
