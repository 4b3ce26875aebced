/*
 * Implements the desktop shell on GTK: one process claims the GApplication name, later launches
 * forward a link or an activation to it over the session bus and then return, and the claimant
 * runs the main loop with a menu, a status icon and a WebKit view that shows the app's pages
 * through their own scheme. The window is built on its first showing, hides when closed, and saves
 * its position and size once moves settle. Calls from other threads reach the main loop through
 * onMain, and the folder picker blocks its caller on a promise until the panel returns.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/autostart.h"
#include "platform/keep_awake.h"
#include "platform/metered.h"
#include "platform/open_url.h"
#include "platform/trash.h"
#include "shell/gtk/main_menu.h"
#include "shell/gtk/page_scheme.h"
#include "shell/shell_text.h"
#include "shell/window_frame.h"

namespace lk::shell {

namespace {

constexpr const char* kAppId = "app.larkspan.Connect";
constexpr const char* kTitle = "Larkspan Connect";
constexpr const char* kIcon = "go-home";

// Runs fn on the main loop's thread (at once when already there).
void onMain(std::function<void()> fn) {
  // A null context means the global default one; the function object lives on the heap, and the
  // destroy notify frees it once the source is done.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// g_ascii_tolower changes only ASCII letters, so the locale plays no part.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Whether a StatusNotifier host runs (the indicator needs one to be seen).
bool statusNotifierHost() {
  // Asks the bus daemon whether the watcher's well-known name has an owner, waiting at most 1000
  // ms; any failure counts as no host.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

}  // namespace

struct GtkShell::Impl {
  Lang lang = Lang::English;
  std::thread::id mainThread;
  GtkApplication* app = nullptr;
  Exports* exports = nullptr;
  // Holds 0 until lkRunApp is about to enter the main loop, then 1; any thread reads it through
  // lkLaunchState.
  std::atomic<int> launchState{0};

  GtkWidget* win = nullptr;
  WebKitWebView* web = nullptr;
  std::string frameFile;      // where the window's frame is kept
  std::optional<Rect> frame;  // the last frame the user gave the window
  // The pending 500 ms save source, or 0 when there is none.
  guint frameSaveTimer = 0;
  std::unique_ptr<PageScheme> scheme;

  AppIndicator* indicator = nullptr;
  GtkStatusIcon* statusIcon = nullptr;
  GtkWidget* trayMenu = nullptr;

  std::mutex pickMu;  // one folder panel at a time
  platform::SleepInhibitor awake;
  platform::MeteredWatch metered;

  const char* tr(Text t) const { return text(lang, t); }

  void goOpen() {
    if (exports) exports->lkGoOpen();
  }
  void goQuit() {
    flushFrame();  // the process ends at once
    if (exports) exports->lkGoQuit();
  }

  // --- single instance -----------------------------------------------------

  GtkApplication* newApp(GApplicationFlags flags) {
    GtkApplication* a = gtk_application_new(kAppId, flags);
    // A captureless lambda, turned into a function pointer by unary +, as G_CALLBACK needs.
    g_signal_connect(a, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Impl*>(self)->goOpen();
                     }),
                     this);
    // The link action carries a string; a later launch activates it remotely to hand its link to
    // this instance.
    GSimpleAction* link = g_simple_action_new("link", G_VARIANT_TYPE_STRING);
    g_signal_connect(link, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* v, gpointer self) {
                       auto* d = static_cast<Impl*>(self);
                       // The link is checked by the app like any other.
                       if (d->exports && v) d->exports->lkGoURL(g_variant_get_string(v, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(a), G_ACTION(link));
    // The action map holds its own reference, so the local one is dropped.
    g_object_unref(link);
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<Impl*>(self)->goQuit();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(a), G_ACTION(quit));
    g_object_unref(quit);
    return a;
  }

  // --- window ----------------------------------------------------------------

  void makeWindow() {
    WebKitWebContext* ctx = webkit_web_context_new();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Pages from this scheme are treated as a secure origin and may take part in cross-origin
    // requests.
    webkit_security_manager_register_uri_scheme_as_secure(sm, "lkconnect");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "lkconnect");
    scheme = std::make_unique<PageScheme>(ctx, "lkconnect", *exports);
    // The page picks its language from the browser's, as the shell does.
    std::vector<const gchar*> langs;
    for (const gchar* const* l = g_get_language_names(); *l; ++l) {
      std::string_view s(*l);
      // Skips the C and POSIX locales and any entry with a codeset or modifier, such as
      // en_US.UTF-8, and keeps forms like en_US and en.
      if (s == "C" || s == "POSIX" || s.find_first_of(".@") != std::string_view::npos) continue;
      langs.push_back(*l);
    }
    if (!langs.empty()) {
      // The WebKit call takes a null-terminated array.
      langs.push_back(nullptr);
      webkit_web_context_set_preferred_languages(ctx, langs.data());
    }
    web = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
    g_object_unref(ctx);  // the view keeps it
    g_signal_connect(web, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(web, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(web, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    // When the web process dies, the view loads its last address again, or reloads plainly if it
    // has none; the address is copied first because the view owns the returned string.
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason,
                                                                   gpointer) {
                       const gchar* uri = webkit_web_view_get_uri(v);
                       if (uri) {
                         std::string copy(uri);
                         webkit_web_view_load_uri(v, copy.c_str());
                       } else {
                         webkit_web_view_reload(v);
                       }
                     }),
                     nullptr);

    // An application window shows the application's menu bar.
    win = gtk_application_window_new(app);
    addWindowActions(GTK_APPLICATION_WINDOW(win), web);
    gtk_window_set_title(GTK_WINDOW(win), kTitle);
    gtk_window_set_icon_name(GTK_WINDOW(win), kIcon);
    gtk_window_set_default_size(GTK_WINDOW(win), 520, 700);
    GdkGeometry min{};
    min.min_width = 380;
    min.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &min, GDK_HINT_MIN_SIZE);
    // Centering applies only when placeFrame finds no stored frame that fits.
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(web));
    // Closing hides: the app stays in the status area.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->flushFrame();
                       return gtk_widget_hide_on_delete(w);
                     }),
                     this);
    g_signal_connect(win, "configure-event", G_CALLBACK(onConfigure), this);
    // The saved frame is read before the first showing, so the window appears where the user left
    // it.
    frame = loadFrame(frameFile);
    placeFrame();
    gtk_widget_show_all(win);
  }

  // --- frame autosave ----------------------------------------------------------

  std::vector<Rect> monitors() const {
    std::vector<Rect> out;
    GdkDisplay* dpy = gtk_widget_get_display(win);
    for (int i = 0, n = gdk_display_get_n_monitors(dpy); i < n; ++i) {
      GdkRectangle g;
      gdk_monitor_get_geometry(gdk_display_get_monitor(dpy, i), &g);
      out.push_back({g.x, g.y, g.width, g.height});
    }
    return out;
  }

  // Before each showing: the frame the user left, unless it no longer lies
  // on a monitor (the window is then centred at its default size). GTK
  // forgets a hidden window's position, so this runs every time.
  void placeFrame() {
    // A frame that is unset, or that frameFits rejects against the current monitors, leaves GTK's
    // default size and centering in place.
    if (!frame || !frameFits(*frame, monitors())) return;
    gtk_window_move(GTK_WINDOW(win), frame->x, frame->y);
    gtk_window_resize(GTK_WINDOW(win), frame->width, frame->height);
  }

  static gboolean onConfigure(GtkWidget* w, GdkEventConfigure*, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    GdkWindow* gw = gtk_widget_get_window(w);
    // Events before the window is mapped carry no position the user chose.
    if (!gtk_widget_get_mapped(w) || !gw) return FALSE;
    // A maximised or tiled window keeps the frame it had before.
    constexpr int kNotFree = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                             GDK_WINDOW_STATE_TILED;
    if (gdk_window_get_state(gw) & kNotFree) return FALSE;
    Rect r;
    gtk_window_get_position(GTK_WINDOW(w), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(w), &r.width, &r.height);
    // Repeating the same frame starts no new timer.
    if (d->frame == r) return FALSE;
    d->frame = r;
    // Moves come in bursts while the user drags: save once it settles.
    if (d->frameSaveTimer) g_source_remove(d->frameSaveTimer);
    // Each new configure event restarts the 500 ms timer, so only a frame held for half a second
    // is written.
    d->frameSaveTimer = g_timeout_add(
        500,
        [](gpointer self) -> gboolean {
          auto* d = static_cast<Impl*>(self);
          // Cleared before saving, so flushFrame does not remove a source that has already ended.
          d->frameSaveTimer = 0;
          d->saveFrameNow();
          return G_SOURCE_REMOVE;
        },
        d);
    return FALSE;
  }

  void flushFrame() {
    // Only a pending save is written; with no timer running the last frame has already been saved.
    if (!frameSaveTimer) return;
    g_source_remove(frameSaveTimer);
    frameSaveTimer = 0;
    saveFrameNow();
  }

  // A frame that cannot be saved costs only the remembered position.
  void saveFrameNow() {
    if (frame) (void)saveFrame(frameFile, *frame);
  }

  void load(const std::string& url) { webkit_web_view_load_uri(web, url.c_str()); }

  void showURL(const std::string& url) {
    if (!exports) return;
    // The first call builds the window and loads the address.
    if (!win) {
      makeWindow();
      load(url);
    } else if (!fragmentOf(url).empty() || !webkit_web_view_get_uri(web)) {
      load(url);
    } else {
      // A live page answers the probe; a dead one is loaded again.
      struct Probe {
        Impl* d;
        std::string url;
      };
      // The Probe is heap-allocated and owned by the callback's unique_ptr, which frees it whether
      // the script succeeded or failed.
      webkit_web_view_evaluate_javascript(
          web, "1", -1, nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Probe> probe(static_cast<Probe*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
            if (v) g_object_unref(v);
            if (err) {
              g_error_free(err);
              probe->d->load(probe->url);
            }
          },
          new Probe{this, url});
    }
    if (!gtk_widget_get_visible(win)) placeFrame();
    gtk_widget_show(win);
    // Presenting also raises and focuses a window that was already visible behind others.
    gtk_window_present(GTK_WINDOW(win));
  }

  // --- web view delegate -----------------------------------------------------

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // Only alert and confirm are handled here; returning FALSE leaves prompts and other dialogs to
    // WebKit's default handling.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(d->win), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) gtk_dialog_add_button(GTK_DIALOG(box), d->tr(Text::Cancel), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), d->tr(Text::OK), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // gtk_dialog_run blocks in a nested main loop until the user answers.
    gint answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Cancel, closing the box, or any response other than OK counts as not confirmed.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
    return TRUE;
  }

  // A request for a new window opens its address in the browser instead.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && *uri) (void)platform::openURL(uri);
    // Returning null means no new view is created, so the page stays where it is.
    return nullptr;
  }

  // The page's own scheme (and about:) stays in the view; anything else goes
  // to the browser.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Response and other decision types keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    // Schemes are compared lower-cased; a URI with no readable scheme falls through to the
    // browser, and in either case the navigation is ignored in the view.
    std::string s = scheme ? lower(scheme) : "";
    if (s == "lkconnect" || s == "about") return FALSE;
    if (uri && *uri) (void)platform::openURL(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // --- status icon -------------------------------------------------------------

  void makeTray() {
    trayMenu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label(tr(Text::TrayOpen));
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Impl*>(self)->goOpen(); }),
                     this);
    GtkWidget* quit = gtk_menu_item_new_with_label(tr(Text::TrayQuit));
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Impl*>(self)->goQuit(); }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(trayMenu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(trayMenu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(trayMenu), quit);
    gtk_widget_show_all(trayMenu);
    if (statusNotifierHost()) {
      // Nothing is connected to a click on the indicator, so the window opens from the menu's Open
      // item.
      indicator = app_indicator_new("larkspan-connect", kIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_title(indicator, tr(Text::TrayTooltip));
      app_indicator_set_menu(indicator, GTK_MENU(trayMenu));
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      return;
    }
    // No StatusNotifier host: the older tray protocol.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    statusIcon = gtk_status_icon_new_from_icon_name(kIcon);
    gtk_status_icon_set_tooltip_text(statusIcon, tr(Text::TrayTooltip));
    gtk_status_icon_set_title(statusIcon, tr(Text::TrayTooltip));
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(statusIcon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       static_cast<Impl*>(self)->goOpen();
                     }),
                     this);
    g_signal_connect(statusIcon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(self)->trayMenu), nullptr);
                     }),
                     this);
  }

  // --- folder panel ------------------------------------------------------------

  std::optional<std::string> runFolderPanel() {
    // The panel is parented on the window only while the window is shown, so it never hangs off a
    // hidden one.
    bool visible = win && gtk_widget_get_visible(win);
    if (visible) gtk_window_present(GTK_WINDOW(win));
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(tr(Text::PanelMessage), visible ? GTK_WINDOW(win) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, tr(Text::PanelButton), tr(Text::Cancel));
    // A single existing folder only: no folder creation and no multiple selection.
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(panel), FALSE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    std::optional<std::string> chosen;
    // gtk_native_dialog_run blocks on the main thread, which is why lkPickFolder forwards here and
    // waits.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(panel)) == GTK_RESPONSE_ACCEPT) {
      gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel));
      // The filename is null for a location with no local path, which leaves chosen empty.
      if (path) {
        chosen = path;
        g_free(path);
      }
    }
    g_object_unref(panel);
    return chosen;
  }
};

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {}
GtkShell::~GtkShell() = default;

std::shared_ptr<GtkShell> GtkShell::create() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // Without an X or Wayland display named in the environment, no shell is created and the caller
  // gets null.
  if (!(x && *x) && !(wl && *wl)) return nullptr;
  g_set_prgname("larkspan-connect");  // matches the desktop entry
  // gtk_init_check fails quietly, instead of exiting, when the display cannot be opened.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::shared_ptr<GtkShell> s(new GtkShell);
  s->impl_->mainThread = std::this_thread::get_id();
  // The first entry of g_get_language_names is the user's most preferred language.
  s->impl_->lang = langFor(g_get_language_names()[0]);
  s->impl_->frameFile = frameFile(g_get_user_config_dir());
  return s;
}

bool GtkShell::lkClaimInstance(const std::string& link, bool updated, bool background) {
  Impl& d = *impl_;
  using namespace std::chrono_literals;
  // Loops only in the updated case, retrying registration every 250 ms for 60 waits, about 15 s,
  // before running as a separate instance.
  for (int attempt = 0;; ++attempt) {
    GtkApplication* app = d.newApp(G_APPLICATION_DEFAULT_FLAGS);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &err)) {
      // No session bus: this instance runs on its own.
      g_clear_error(&err);
      g_object_unref(app);
      d.app = d.newApp(G_APPLICATION_NON_UNIQUE);
      (void)g_application_register(G_APPLICATION(d.app), nullptr, nullptr);
      return true;
    }
    // A registration that is not remote means this process owns the name and becomes the primary
    // instance.
    if (!g_application_get_is_remote(G_APPLICATION(app))) {
      d.app = app;
      return true;
    }
    if (updated) {
      // The old copy is still ending: wait for the name rather than hand over.
      g_object_unref(app);
      if (attempt < 60) {
        std::this_thread::sleep_for(250ms);
        continue;
      }
      d.app = d.newApp(G_APPLICATION_NON_UNIQUE);
      (void)g_application_register(G_APPLICATION(d.app), nullptr, nullptr);
      return true;
    }
    // A background launch returns without waking the primary.
    if (!background) {
      if (!link.empty()) {
        // Activating the remote link action hands the address to the primary, whose handler passes
        // it to lkGoURL.
        g_action_group_activate_action(G_ACTION_GROUP(app), "link", g_variant_new_string(link.c_str()));
      } else {
        g_application_activate(G_APPLICATION(app));
      }
      // The bus is flushed so the queued call is sent before the application object is dropped.
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(app);
    // False tells the caller that another instance already runs.
    return false;
  }
}

void GtkShell::lkRunApp(Exports& app) {
  Impl& d = *impl_;
  // A run without an earlier claim registers now, in background mode, so nothing is forwarded.
  if (!d.app) (void)lkClaimInstance("", false, true);
  d.exports = &app;
  d.metered.start();
  installMainMenu(d.app, d.lang);
  d.makeTray();
  // Holding the application keeps it running while no window is shown.
  g_application_hold(G_APPLICATION(d.app));
  d.launchState = 1;
  // Blocks this thread until the main loop quits.
  gtk_main();
}

void GtkShell::lkShowWindow(const std::string& url) {
  Impl* d = impl_.get();
  // The url is copied into the closure, because the caller's reference may be gone by the time the
  // main loop runs it.
  onMain([d, url] { d->showURL(url); });
}

std::optional<std::string> GtkShell::lkPickFolder() {
  Impl* d = impl_.get();
  if (std::this_thread::get_id() == d->mainThread) return std::nullopt;  // would wait for itself
  // A second caller waits here until the first panel closes.
  std::lock_guard one(d->pickMu);
  // The promise is shared with the closure, which sets it on the main thread while this thread
  // blocks in get.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  onMain([d, done] { done->set_value(d->runFolderPanel()); });
  return answer.get();
}

std::optional<std::string> GtkShell::lkLoginItem(bool on) {
  Error e = on ? platform::writeAutostartEntry(platform::selfExecutable()) : platform::removeAutostartEntry();
  // An error comes back as its message; nullopt means success.
  if (e) return e.message();
  return std::nullopt;
}

// The result is negated: true when moveToTrash reports nothing.
bool GtkShell::lkTrash(const std::string& path) { return !platform::moveToTrash(path); }

void GtkShell::lkActivity(bool begin) {
  if (begin) {
    impl_->awake.begin();
  } else {
    impl_->awake.end();
  }
}

// Read from the metered watch that lkRunApp started.
bool GtkShell::lkIsExpensive() { return impl_->metered.metered(); }

int GtkShell::lkLaunchState() { return impl_->launchState.load(); }

}  // namespace lk::shell
