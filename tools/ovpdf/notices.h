#pragma once
// The engine's notices (a font missing from the system, say) as "ovpdf: warning: ..." lines on
// standard error, each printed once per run however many pages or threads report it.
#include "pdf/interpret/font_settings.h"

namespace ovpdf {

folaria::interpret::NoticeSink stderr_notices();

}  // namespace ovpdf
