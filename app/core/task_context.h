#pragma once
// What a running task knows of itself, handed to it (and to the command call it runs) rather
// than kept by the thread that runs it.
#include <cstdint>

namespace orvanta {

// Tasks of one flow (the calls of one command, and the tasks that they post) wait in line behind
// one another; the flows with waiting tasks take turns for threads. 0: no flow of its own.
using TaskFlow = std::uint32_t;
inline constexpr TaskFlow kNoFlow = 0;

// The record of a running task, handed to it as it starts: its number, which its failures name,
// and its flow, which the tasks it posts join. Code that runs outside any task (a command
// answered inside the IPC call, the main thread) holds kOutsideTasks.
struct TaskContext {
  std::uint64_t id = 0;  // 0: outside any task
  TaskFlow flow = kNoFlow;
};
inline constexpr TaskContext kOutsideTasks{};

}  // namespace orvanta
