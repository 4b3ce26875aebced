#pragma once
// The boundary between the app and its native shell.
//
// Native operations are what the app asks of the shell (Shell); exports are
// what the shell calls in the app (Exports). Strings cross by value: the
// shell copies what it keeps, the app copies what the shell hands it.
#include <optional>
#include <string>
#include <string_view>

namespace lk::shell {

// A page request's answer as one buffer: the status in decimal, a newline,
// the content type, a newline, then the body bytes unchanged.
std::string packAnswer(int status, std::string_view contentType, std::string_view body);

struct Answer {
  int status = 200;         // 200 when the status does not read as a number above 0
  std::string contentType;  // "text/plain" when empty
  std::string body;         // empty when there is no second newline
};
Answer splitAnswer(std::string_view buffer);

// Functions of the app that the shell calls. Calls that arrive before the
// app has finished setting up wait for it.
class Exports {
 public:
  virtual ~Exports() = default;
  // A link from the desktop's open-URL event; returns at once.
  virtual void lkGoURL(const std::string& url) = 0;
  // Reopen / status menu "open": shows the page; returns at once.
  virtual void lkGoOpen() = 0;
  // Serves one page request synchronously; gives the packed answer.
  virtual std::string lkGoRequest(std::string_view method, std::string_view pathWithQuery, bool marker,
                                  std::string_view body) = 0;
  // Quit from a menu: ends the process with code 0 at once.
  virtual void lkGoQuit() = 0;
};

// Native operations of the shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the native event loop on the calling (main) thread; does not return.
  virtual void lkRunApp(Exports& app) = 0;
  // Claims the desktop session's single instance before the app starts its
  // peer node. False when another instance runs and this launch was handed
  // to it (its link, or an activation; a login launch hands over nothing):
  // the process then ends with code 0. A launch after an update keeps trying
  // to claim instead. Shells without a session bus always claim.
  virtual bool lkClaimInstance(const std::string& link, bool updated, bool background) { return true; }
  // Shows the window at an "lkconnect://app/" address; returns at once.
  virtual void lkShowWindow(const std::string& url) = 0;
  // The folder chosen by the user, nullopt when cancelled. Blocks until the
  // user answers; never call it on the main thread.
  virtual std::optional<std::string> lkPickFolder() = 0;
  // Registers (true) or unregisters the login item: nullopt on success, else
  // a message ("approval" when the user must still allow it).
  virtual std::optional<std::string> lkLoginItem(bool on) = 0;
  // Moves a file or folder to the Trash; false on failure.
  virtual bool lkTrash(const std::string& path) = 0;
  // Counted "keep the computer awake" assertion: begin (true) / end (false).
  virtual void lkActivity(bool begin) = 0;
  // Whether the current network is metered.
  virtual bool lkIsExpensive() = 0;
  // 0 until launching finished, 1 normal launch, 2 launched as a login item.
  virtual int lkLaunchState() = 0;
  // Whether a native folder picker exists (the page's bkPick).
  virtual bool hasFolderPicker() const = 0;
};

}  // namespace lk::shell
