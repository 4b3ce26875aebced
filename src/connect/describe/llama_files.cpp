/*
 * Manages the local llama engine's files in the data folder's "ai" subfolder: a catalogue of model
 * pairs and a zipped server, the choice between the models, and their download, check and install.
 * Overrides for the catalogue, total memory and certificate check live in never-freed static slots
 * guarded by cfgMu, and llamaInstall holds llamaMu for a whole install. A file counts as installed
 * once its ".ok" marker exists. llamaDownload resumes a ".part" file with a Range request, checks
 * its size and SHA-256, and renames it into place. llamaInstall then unpacks the server into "bin"
 * and deletes the other models' files.
 */
#include "connect/describe/llama_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "connect/common/data_dir.h"
#include "connect/common/log.h"
#include "connect/describe/download.h"
#include "connect/describe/timing.h"

namespace lk::connect {
namespace {

constexpr std::int64_t k8BMemory = 16106127360;  // 15 GiB
// Read size for hashing a file.
constexpr std::size_t kBlock = 1u << 20;

std::mutex cfgMu;
std::optional<LlamaCatalogue>& catalogueSlot() {
  // The slots are allocated once and never freed; they are read and written only under cfgMu.
  static auto* c = new std::optional<LlamaCatalogue>;
  return *c;
}
std::optional<std::int64_t>& memorySlot() {
  static auto* m = new std::optional<std::int64_t>;
  return *m;
}
http::CertCheck& certSlot() {
  static auto* c = new http::CertCheck;
  return *c;
}
std::mutex llamaMu;

// The pinned hashes of these files are not known to this build: until they
// are filled in, the files are refused before download.
LlamaCatalogue builtIn() {
  const std::string hf = "https://huggingface.co/Qwen/";
  const std::string r4 = hf + "Qwen3-VL-4B-Instruct-GGUF/resolve/1cd86afb9a95c410a6038ab3b40d8b578c892266/";
  const std::string r8 = hf + "Qwen3-VL-8B-Instruct-GGUF/resolve/f982a07559d4a2f6c8744d840bf6fccab30eea96/";
  LlamaCatalogue c;
  // Each model pairs a language model file with its mmproj projector file.
  c.models.push_back({"4b", "Qwen3-VL-4B",
                      {"Qwen3VL-4B-Instruct-Q4_K_M.gguf", r4 + "Qwen3VL-4B-Instruct-Q4_K_M.gguf", "", 2497281664, false},
                      {"mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf", r4 + "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf", "",
                       453974304, false}});
  c.models.push_back({"8b", "Qwen3-VL-8B",
                      {"Qwen3VL-8B-Instruct-Q4_K_M.gguf", r8 + "Qwen3VL-8B-Instruct-Q4_K_M.gguf", "", 5027784800, false},
                      {"mmproj-Qwen3VL-8B-Instruct-Q8_0.gguf", r8 + "mmproj-Qwen3VL-8B-Instruct-Q8_0.gguf", "",
                       752289728, false}});
  // The Linux x64 build of the same server release; its size and hash are
  // pinned together with the others.
  c.server = {"llama-b12224-bin-ubuntu-x64.zip",
              "https://github.com/ggml-org/llama.cpp/releases/download/b12224/llama-b12224-bin-ubuntu-x64.zip", "", 0,
              true};
  return c;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Error writeSmall(const std::string& path, std::string_view text) {
  // O_NOFOLLOW refuses a symbolic link at path; the 0600 mode applies only when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Errno(errno, "open", path);
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  // A short write without an errno is reported as EIO.
  if (n != static_cast<ssize_t>(text.size())) return Error::Errno(n < 0 ? e : EIO, "write", path);
  return {};
}

std::int64_t fileSize(const std::string& p) {
  struct stat st;
  // A missing file counts as size 0, so a missing ".part" file starts the download from the first
  // byte.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

std::int64_t needOf(const std::vector<llamaFile>& files) {
  // Files with a ".ok" marker add nothing: if only the 4b model is marked, the need is the 4b
  // projector's 453974304 bytes plus the server's size.
  std::int64_t sum = 0;
  for (const auto& f : files)
    if (!exists(joinPath(llamaDir(), f.name + ".ok"))) sum += f.size;
  return sum;
}

}  // namespace

LlamaCatalogue llamaCatalogue() {
  std::lock_guard lk(cfgMu);
  // Without an override, the built-in catalogue is rebuilt at each call; either way the caller
  // gets a copy.
  return catalogueSlot() ? *catalogueSlot() : builtIn();
}
void setLlamaCatalogue(std::optional<LlamaCatalogue> c) {
  std::lock_guard lk(cfgMu);
  catalogueSlot() = std::move(c);
}
void setTotalMemory(std::optional<std::int64_t> bytes) {
  std::lock_guard lk(cfgMu);
  memorySlot() = bytes;
}
void setLlamaCertCheck(http::CertCheck check) {
  std::lock_guard lk(cfgMu);
  certSlot() = std::move(check);
}

std::string llamaDir() { return joinPath(dataDir(), "ai"); }

bool llama8BOK() {
  std::lock_guard lk(cfgMu);
  // When no total memory was set, the 8b model is never allowed.
  return memorySlot() && *memorySlot() >= k8BMemory;
}

llamaModelSpec llamaModel() {
  LlamaCatalogue c = llamaCatalogue();
  auto byId = [&](const std::string& id) -> const llamaModelSpec* {
    for (const auto& m : c.models)
      if (m.id == id) return &m;
    return nullptr;
  };
  const std::string forced = env("LARKSPAN_LLAMA_MODEL");
  // A forced choice wins even when memory is short; any other value of the variable is ignored.
  if (forced == "4b" || forced == "8b") {
    if (auto* m = byId(forced)) return *m;
  }
  const std::string pref = llamaPref();
  const bool big = llama8BOK();
  const llamaModelSpec* small = byId("4b");
  const llamaModelSpec* large = byId("8b");
  // A catalogue that lacks either id gives its first model, or an empty spec when it has none.
  if (!small || !large) return c.models.empty() ? llamaModelSpec{} : c.models.front();
  if (pref == "4b") return *small;
  if (pref == "8b" && big) return *large;
  // Without a preference and with at least 15 GiB of memory this gives 8b; a preference of "8b"
  // with less memory falls back to 4b.
  return big ? *large : *small;
}

std::string llamaPrefPath() { return joinPath(llamaDir(), "model-pref"); }

std::string llamaPref() {
  // Up to 4096 bytes, trimmed; an unreadable or missing file gives "".
  auto t = readFile(llamaPrefPath(), 4096);
  return t ? std::string(trimSpace(*t)) : std::string();
}

Error llamaSetPref(const std::string& choice) {
  bool known = false;
  for (const auto& m : llamaCatalogue().models) known = known || m.id == choice;
  // "badAction" covers both an unknown id and an 8b choice without enough memory.
  if (!known || (choice == "8b" && !llama8BOK())) return Error::New("badAction");
  if (Error e = mkdirAll(llamaDir(), 0700)) return e;
  return writeSmall(llamaPrefPath(), choice);
}

std::vector<llamaFile> llamaFiles() {
  llamaModelSpec m = llamaModel();
  // The server comes first, then the model, then the projector; llamaInstall downloads them in
  // this order.
  return {llamaCatalogue().server, m.model, m.mmproj};
}

std::string llamaServerExe() {
  std::string e = env("LARKSPAN_LLAMA_SERVER");
  if (!e.empty()) return e;
  return joinPath(joinPath(llamaDir(), "bin"), "llama-server");
}

bool llamaReady() {
  for (const auto& f : llamaFiles())
    if (!exists(joinPath(llamaDir(), f.name + ".ok"))) return false;
  // A server path from LARKSPAN_LLAMA_SERVER only has to exist, but every marker is still
  // required.
  return exists(llamaServerExe());
}

std::int64_t llamaTotal() { return needOf(llamaFiles()); }

std::int64_t llamaNeed(const std::string& id) {
  LlamaCatalogue c = llamaCatalogue();
  for (const auto& m : c.models)
    if (m.id == id) return needOf({c.server, m.model, m.mmproj});
  return 0;
}

Result<std::string> fileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno(errno, "open", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(kBlock, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::Errno(e, "read", path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Error llamaDownload(const llamaFile& f, const std::function<void(std::int64_t)>& progress, const std::string& path) {
  // Any hash that is not 64 characters long is refused before any network access.
  if (f.sha.size() != 64) return Error::New("沒有可核對的 SHA-256，不下載");
  const std::string part = path + ".part";
  std::int64_t have = fileSize(part);
  // A ".part" file larger than the expected size is deleted and the download starts over.
  if (have > f.size) {
    ::unlink(part.c_str());
    have = 0;
  }
  // A ".part" file of exactly the full size skips the network and goes straight to the check.
  if (have < f.size) {
    http::Headers headers;
    if (have > 0) headers.emplace_back("Range", format("bytes={}-", have));
    int fd = -1;
    Error writeErr;
    auto lastReport = std::chrono::steady_clock::now();
    StreamOptions opt;
    opt.idle = aiTiming().downloadIdle;
    {
      std::lock_guard lk(cfgMu);
      opt.certCheck = certSlot();
    }
    auto onStatus = [&](int status) -> Error {
      // Resuming from 1000 bytes: a 206 appends, but a 200 means the Range was ignored, so have
      // drops to 0 and the file is truncated.
      if (status == 200 && have > 0) have = 0;  // the range was ignored: start over
      else if (status != 200 && status != 206) return Error::New(format("HTTP {}", status));
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have > 0 ? O_APPEND : O_TRUNC);
      fd = ::open(part.c_str(), flags, 0600);
      if (fd < 0) return Error::Errno(errno, "open", part);
      return {};
    };
    auto onData = [&](std::string_view d) -> Error {
      while (!d.empty()) {
        ssize_t n = ::write(fd, d.data(), d.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::Errno(errno, "write", part);
        d.remove_prefix(static_cast<std::size_t>(n));
        have += n;
      }
      auto now = std::chrono::steady_clock::now();
      // Progress is reported at most once per progressEvery, and counts the bytes already in the
      // ".part" file, resumed ones included.
      if (have > 0 && now - lastReport > aiTiming().progressEvery) {
        lastReport = now;
        if (progress) progress(have);
      }
      return {};
    };
    Error err = httpStream(f.url, headers, opt, onStatus, onData);
    // A close error is returned only when the transfer itself did not fail.
    if (fd >= 0 && ::close(fd) != 0 && !err) err = Error::Errno(errno, "close", part);
    if (err) return err;
  }
  auto sum = fileSha256(part);
  // Both the size and the hash must match; on any mismatch the ".part" file is deleted, so the
  // next try starts from the first byte.
  if (fileSize(part) != f.size || !sum || *sum != f.sha) {
    ::unlink(part.c_str());
    return Error::New("檔案驗證不符，已刪除，下次重新下載");
  }
  // rename replaces any file already at path.
  if (std::rename(part.c_str(), path.c_str()) != 0) return Error::Errno(errno, "rename", part);
  return {};
}

Error llamaUnzip(const std::string& archive, const std::string& folder) {
  int zerr = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e = Error::New(format("open {}: {}", archive, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return e;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> zc(z, zip_discard);
  if (Error e = mkdirAll(folder, 0700)) return e;
  zip_int64_t n = zip_get_num_entries(z, 0);
  std::string buf(1u << 16, '\0');
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    if (!name.empty() && name.back() == '/') continue;  // a directory
    // Only the last segment of each entry name is used, so every file lands directly in folder,
    // and a later entry with the same name overwrites an earlier one.
    auto slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") continue;
    zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return Error::New(format("open {}: {}", name, zip_strerror(z)));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zfc(zf, zip_fclose);
    const std::string out = joinPath(folder, base);
    // Never through a link that is already there.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    // Once the open succeeds, fchmod sets 0700 even on a file that already existed or was narrowed
    // by the umask.
    if (fd < 0) return Error::Errno(errno, "open", out);
    ::fchmod(fd, 0700);
    for (;;) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        ::close(fd);
        return Error::New(format("read {}: {}", name, zip_file_strerror(zf)));
      }
      if (got == 0) break;
      if (::write(fd, buf.data(), static_cast<std::size_t>(got)) != got) {
        int e = errno;
        ::close(fd);
        return Error::Errno(e, "write", out);
      }
    }
    if (::close(fd) != 0) return Error::Errno(errno, "close", out);
  }
  return {};
}

Error llamaInstall(const LlamaProgress& progress) {
  std::lock_guard lk(llamaMu);
  // When every marker and the server already exist, nothing is done.
  if (llamaReady()) return {};
  const std::string dir = llamaDir();
  if (Error e = mkdirAll(dir, 0700)) return e;
  // total counts only files not yet marked, so progress runs over what remains.
  const std::int64_t total = llamaTotal();
  std::int64_t done = 0;
  const std::vector<llamaFile> files = llamaFiles();
  for (const auto& f : files) {
    const std::string marker = joinPath(dir, f.name + ".ok");
    if (exists(marker)) continue;
    const std::string path = joinPath(dir, f.name);
    // Progress adds the current file's bytes to those of the files finished earlier in this call.
    Error e = llamaDownload(
        f, [&](std::int64_t have) { if (progress) progress(done + have, total); }, path);
    if (e) return Error::Wrap(format("{}：{}", f.name, e.message()), e);
    if (f.zip) {
      // The server archive is unpacked into "bin" and then deleted. Its ".ok" marker, which holds
      // the hash and whose write error is ignored, is what keeps it from being fetched again.
      if (Error ue = llamaUnzip(path, joinPath(dir, "bin"))) return Error::Wrap(format("解壓 {}：{}", f.name, ue.message()), ue);
      ::unlink(path.c_str());
    }
    (void)writeSmall(marker, f.sha);
    done += f.size;
    if (progress) progress(done, total);
    logf("AI 描述：{} 下載好了", f.name);
  }
  const llamaModelSpec inUse = llamaModel();
  for (const auto& m : llamaCatalogue().models) {
    // Every other model's files are deleted together with their markers; their ".part" files are
    // removed even when the finished file is absent.
    if (m.id == inUse.id) continue;
    for (const llamaFile* f : {&m.model, &m.mmproj}) {
      const std::string p = joinPath(dir, f->name);
      if (exists(p)) {
        ::unlink(p.c_str());
        ::unlink((p + ".ok").c_str());
        logf("AI 描述：換成 {}，刪掉舊的 {}", inUse.label, f->name);
      }
      ::unlink((p + ".part").c_str());
    }
  }
  return {};
}

}  // namespace lk::connect
