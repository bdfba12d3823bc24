#pragma once
// The loader's entry point: a whole file into a LoaderDocument.
#include "pdf/loader/object.h"

namespace folaria::loader {

// Consumes the reader's document and password; the password is released when it returns.
LoaderResult<LoaderDocument> loader_read_document(LoaderReader& reader,
                                                  const LoaderObjectFilter* filter = nullptr);

}  // namespace folaria::loader
