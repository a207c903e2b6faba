#include "service/upload.h"

// Placeholder until the upload lands.
TUploadResult RunUploadStep(TDatabase&, const TComInfo&, TRestAPI&, const std::string&,
                            oskel::TClock&, int) {
  return {};
}
