#pragma once
// Asking the study service which course and module a file belongs to, when the device cannot
// tell with certainty.
#include <optional>
#include <utility>
#include <vector>

#include "app/auto_import/detect.h"
#include "app/auto_import/profiles.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::auto_import {

// The request body: the courses with their modules, the file name and the first 4000
// characters of the text.
Json classify_request_body(const ScannedFile& file, const std::vector<CourseProfile>& courses);
// (course position, module position) of a match; none when the service places the file in no
// listed module; the API's error text when the request fails.
Result<std::optional<std::pair<size_t, size_t>>> auto_import_classify_remote(
    const ScannedFile& file, const std::vector<CourseProfile>& courses);

}  // namespace orvanta::auto_import
