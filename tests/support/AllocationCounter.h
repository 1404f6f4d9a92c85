#pragma once
// Counts heap allocations made through operator new on every thread while armed: a test arms it
// around the code that must not allocate.

#include <cstddef>

namespace zorven::test {

class AllocationCounter {
 public:
  AllocationCounter();   // arms, from zero
  ~AllocationCounter();  // disarms
  std::size_t Count() const;
};

}  // namespace zorven::test
