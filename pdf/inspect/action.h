#pragma once
// Action dictionaries summarised for the report: go-to, URI, remote and launch targets, optional
// content switches, and every other kind by its name. Nothing is opened, fetched or run.
#include "pdf/inspect/text.h"

namespace folaria::inspect {

std::optional<ActionSummary> inspect_action(const InspectContext& ctx,
                                            const LoaderDictionary& action, uint64_t& budget);

// /F of a go-to-remote or launch action: a path of 1 to 4096 bytes; nothing for URL specs.
std::optional<std::string> action_file_path(const InspectContext& ctx,
                                            const LoaderDictionary& action);
// 0 false, 1 true, 2 not given.
uint8_t action_new_window(const InspectContext& ctx, const LoaderDictionary& action);

}  // namespace folaria::inspect
