/*
 * Builds the application's menu bar from constant tables that pair a label, a detailed action name
 * and a shortcut, and wires up the window actions those items name. installMainMenu nests the app,
 * Edit and Window submenus through small append helpers, each of which drops its own reference
 * once the parent holds the model, and then binds every entry's shortcut to its action.
 * addWindowActions registers the "win." actions on one window, so its menu items and shortcuts
 * have something to activate.
 */
#include "shell/gtk/main_menu.h"

namespace lk::shell {

namespace {

constexpr const char* kAppName = "Larkspan Connect";

// One menu entry: the label's text id, the action name with its "app." or "win." scope prefix, and
// the shortcut in GTK accelerator syntax.
struct Item {
  Text label;
  const char* action;
  const char* accel;
};

// Quit and Undo stand alone because each sits in a section of its own, while each array fills one
// whole section.
constexpr Item kQuit{Text::Quit, "app.quit", "<Primary>q"};
constexpr Item kUndo{Text::Undo, "win.undo", "<Primary>z"};
constexpr Item kEdit[] = {
    {Text::Cut, "win.cut", "<Primary>x"},
    {Text::Copy, "win.copy", "<Primary>c"},
    {Text::Paste, "win.paste", "<Primary>v"},
    {Text::SelectAll, "win.select-all", "<Primary>a"},
};
constexpr Item kWindow[] = {
    {Text::Close, "win.close", "<Primary>w"},
    {Text::Minimize, "win.minimize", "<Primary>m"},
};

void append(GMenu* menu, Lang lang, const Item& it) {
  GMenuItem* item = g_menu_item_new(text(lang, it.label), it.action);
  // Shown beside the label also where the desktop draws the menu itself.
  g_menu_item_set_attribute(item, "accel", "s", it.accel);
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

// The parent keeps its own reference to the section, so passing a menu here hands it over and the
// caller must not use it afterwards.
void appendSection(GMenu* menu, GMenu* section) {
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
}

void appendSubmenu(GMenu* bar, const char* title, GMenu* menu) {
  g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
  g_object_unref(menu);
}

void setAccel(GtkApplication* app, const Item& it) {
  // GTK reads the accelerator list up to a terminating nullptr.
  const char* accels[] = {it.accel, nullptr};
  gtk_application_set_accels_for_action(app, it.action, accels);
}

// A window action that runs an editing command in the page.
void addEditAction(GActionMap* map, const char* name, const char* command, WebKitWebView* web) {
  GSimpleAction* a = g_simple_action_new(name, nullptr);
  // The action owns its copy of the command and frees it with g_free when the action is destroyed,
  // so the callback below reads it back on each activation.
  g_object_set_data_full(G_OBJECT(a), "command", g_strdup(command), g_free);
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs.
  g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer view) {
                     auto* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "command"));
                     webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), cmd);
                   }),
                   web);
  g_action_map_add_action(map, G_ACTION(a));
  // The action map holds its own reference, so the action stays alive after this unref.
  g_object_unref(a);
}

void addAction(GActionMap* map, const char* name, GCallback activate, gpointer data) {
  GSimpleAction* a = g_simple_action_new(name, nullptr);
  g_signal_connect(a, "activate", activate, data);
  g_action_map_add_action(map, G_ACTION(a));
  g_object_unref(a);
}

}  // namespace

void installMainMenu(GtkApplication* app, Lang lang) {
  GMenu* bar = g_menu_new();

  GMenu* appMenu = g_menu_new();
  append(appMenu, lang, kQuit);
  appendSubmenu(bar, kAppName, appMenu);

  GMenu* edit = g_menu_new();
  GMenu* undo = g_menu_new();
  append(undo, lang, kUndo);
  appendSection(edit, undo);
  GMenu* clip = g_menu_new();
  for (const Item& it : kEdit) append(clip, lang, it);
  appendSection(edit, clip);
  appendSubmenu(bar, text(lang, Text::EditMenu), edit);

  GMenu* window = g_menu_new();
  for (const Item& it : kWindow) append(window, lang, it);
  appendSubmenu(bar, text(lang, Text::WindowMenu), window);

  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);

  setAccel(app, kQuit);
  setAccel(app, kUndo);
  for (const Item& it : kEdit) setAccel(app, it);
  for (const Item& it : kWindow) setAccel(app, it);
}

void addWindowActions(GtkApplicationWindow* win, WebKitWebView* web) {
  GActionMap* map = G_ACTION_MAP(win);
  // These names must match the "win." entries in the tables above; an item with no matching action
  // does nothing.
  addEditAction(map, "undo", WEBKIT_EDITING_COMMAND_UNDO, web);
  addEditAction(map, "cut", WEBKIT_EDITING_COMMAND_CUT, web);
  addEditAction(map, "copy", WEBKIT_EDITING_COMMAND_COPY, web);
  addEditAction(map, "paste", WEBKIT_EDITING_COMMAND_PASTE, web);
  addEditAction(map, "select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL, web);
  addAction(map, "close", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }),
            win);
  addAction(map, "minimize",
            G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); }), win);
}

}  // namespace lk::shell
