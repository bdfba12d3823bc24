#pragma once
// The renderer's files name the interpreter's operation decoder unqualified.
#include "pdf/interpret/content_decode.h"

namespace folaria::render {

using interpret::content_decode_operation;
using interpret::DecodedOperation;
using interpret::Op;

}  // namespace folaria::render
