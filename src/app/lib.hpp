#pragma once

namespace ivra {

// Assembles the shell and runs its event loop; returns only by ending the process.
[[noreturn]] void run();

}  // namespace ivra
