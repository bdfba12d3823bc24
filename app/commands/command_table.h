#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvanta {

enum class CommandKind : std::uint8_t { Sync, Async };

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
};

inline constexpr size_t kCommandCount = 375;

// Sorted by (length, name).
std::span<const CommandEntry> command_table();
// The table index of an exact name (no trimming, no case folding).
std::optional<size_t> find_command(std::string_view name);

}  // namespace orvanta
