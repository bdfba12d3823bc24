#pragma once
// The page text from the group layouts: rotated and curved text placed among the lines of the
// orientation groups, vertical lines inside the body read with it, output lines numbered.
#include <cstdint>
#include <span>
#include <vector>

#include "pdf/text/grouping.h"
#include "pdf/text/records.h"

namespace folaria::text {

// Appends the items of `order` that are not yet taken, shifting the line numbers behind the
// page text's last line.
// Items are made from `runs` when taken; `taken` has one flag per run.
void page_text_append(PageText& page, std::span<const GlyphRun> runs, std::vector<char>& taken,
                      std::span<const uint64_t> order, std::span<const uint32_t> line_numbers,
                      std::span<const uint8_t> space_flags, size_t limit);

PageText text_assemble_page(std::span<const GlyphRun> runs, float W, float H,
                            GroupedLayouts layouts, uint8_t incomplete);

// Grouping, group layout and assembly of a page's runs (after span matching).
PageText text_layout_runs(std::span<const GlyphRun> runs, float W, float H, uint8_t incomplete);

}  // namespace folaria::text
