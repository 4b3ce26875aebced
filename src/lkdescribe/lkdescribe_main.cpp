// lkdescribe: describes one picture, video or document per request line, or
// answers "--status". Writes nothing but protocol lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "lkdescribe/media_files.h"
#include "lkdescribe/media_vips.h"
#include "lkdescribe/model_chat.h"
#include "lkdescribe/preferred_languages.h"
#include "lkdescribe/protocol.h"
#include "lkdescribe/vision_tesseract.h"

int main(int argc, char** argv) {
  using namespace lk::lkdescribe;
  // Libraries may print diagnostics; standard error stays silent.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDERR_FILENO);
    ::close(devnull);
  }

  std::unique_ptr<LanguageModel> model = systemModel(userConfigDir(), encodeJpeg);
  if (wantsStatus(argc, argv)) {
    emit(stdout, status(*model));
    return 0;
  }

  FileMedia media;
  TesseractVision vision;
  Platform platform{model.get(), &media, &vision};
  serve(stdin, stdout, platform, preferredLanguages);
  return 0;
}
