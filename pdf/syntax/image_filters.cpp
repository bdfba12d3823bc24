// Stand-in for the image-filter module (CCITTFax, JBIG2, DCT, JPX): every image filter fails with
// the chain's image code. The image-filter module replaces this file.
#include "pdf/syntax/filter.h"

namespace folaria::syntax {

std::optional<Bytes> filter_decode_image(PdfFilter, const DictRef&, const PdfDict&, ByteView,
                                         const ImageDecodeHint&, uint64_t,
                                         std::optional<StreamImageInfo>&) {
  return std::nullopt;
}

}  // namespace folaria::syntax
