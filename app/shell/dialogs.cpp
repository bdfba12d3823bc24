// Native dialogs: the folder picker, the file dialogs and the message boxes, on the main thread.
#include <gtk/gtk.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/shell/main_thread.h"
#include "app/shell/plugins.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {

// Shows GTK dialogs without blocking and hands the answer to a callback once the "response" signal
// arrives. pick_folder posts its work to the main thread itself, while the plugin's operations
// build their dialogs directly in the calling thread and so have to be called on the main one. The
// callback for a dialog lives in a heap holder that the signal connection owns and frees. Handlers
// pass the answer on first and release the dialog afterwards.
void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done,
                 std::optional<std::string> start_dir) {
  // Sharing the callback lets the posted task and the signal's holder refer to one object instead
  // of copying it.
  auto cb = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  post_main([title = std::move(title), cb, start_dir = std::move(start_dir)] {
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (start_dir) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), start_dir->c_str());
    // A C signal handler cannot capture anything, so the callback travels as the signal's user
    // data.
    auto* holder = new std::shared_ptr<std::function<void(std::optional<std::string>)>>(cb);
    g_signal_connect_data(
        fc, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& f =
              **static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(
                  data);
          // Stays empty on cancel or close, so the callback runs for those too and can tell them
          // from a choice.
          std::optional<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            // The returned string belongs to the caller; it is null when the choice has no local
            // path, and g_free accepts null.
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (path) out = path;
            g_free(path);
          }
          f(out);
          // Drops the reference taken at creation. GTK does not own native dialogs, so without
          // this the dialog and its holder would leak.
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(
              data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
  });
}

namespace {

// Finds the window a dialog should belong to. The result is null when none of the program's
// windows is active, and the dialog then has no parent.
GtkWindow* active_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* out = nullptr;
  for (GList* l = all; l; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) out = GTK_WINDOW(l->data);
  // Frees the list only; the windows in it are not owned by the caller.
  g_list_free(all);
  return out;
}

void add_filters(GtkFileChooser* fc, const Json& args) {
  // Filters are optional: with a missing or malformed list the chooser is left unfiltered.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png". Entries that are not
    // strings are skipped.
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(fc, filter);
  }
}

using DialogDone = std::shared_ptr<std::function<void(gint response, GtkWidget* dialog)>>;

// A native file chooser is not a widget, so its callback gets null here; a message dialog is one
// and is passed on to be destroyed.
void on_dialog_response(GObject* d, gint response, gpointer data) {
  (**static_cast<DialogDone*>(data))(response, GTK_IS_WIDGET(d) ? GTK_WIDGET(d) : nullptr);
}

// Hands ownership of a heap copy of the shared pointer to the connection, which deletes it when
// the handler is disconnected.
void connect_response(gpointer dialog, DialogDone done) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new DialogDone(std::move(done)),
      [](gpointer p, GClosure*) { delete static_cast<DialogDone*>(p); }, GConnectFlags(0));
}

void file_dialog(const OpCall& c, OpReply reply, bool save) {
  const Json& a = c.args;
  // Folder and multiple selection apply to opening only; a save ignores both flags.
  bool directory = !save && a.is_object() && a.value("directory", false);
  bool multiple = !save && a.is_object() && a.value("multiple", false);
  std::string title = arg_text(a, "title");
  GtkFileChooserNative* fc =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), active_toplevel(),
                                  save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
  GtkFileChooser* ch = GTK_FILE_CHOOSER(fc);
  gtk_file_chooser_set_select_multiple(ch, multiple);
  // A user's file is never replaced without asking.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
  add_filters(ch, a);
  namespace fs = std::filesystem;
  if (std::string def = arg_text(a, "defaultPath"); !def.empty()) {
    std::error_code ec;
    // The error_code overload reports a missing path as false instead of throwing, so a file yet
    // to be created takes the other branch.
    if (fs::is_directory(def, ec)) {
      gtk_file_chooser_set_current_folder(ch, def.c_str());
    } else {
      fs::path p(def);
      // For /home/u/a.txt the chooser opens in /home/u; a save then proposes the name a.txt, while
      // an open selects the existing file.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(ch, p.parent_path().c_str());
      if (save)
        gtk_file_chooser_set_current_name(ch, p.filename().c_str());
      else
        gtk_file_chooser_set_filename(ch, def.c_str());
    }
  }
  // The handler captures the raw chooser because on_dialog_response passes null for it. A counted
  // reference here would keep the chooser alive through its own signal.
  connect_response(fc, std::make_shared<std::function<void(gint, GtkWidget*)>>(
                           [fc, multiple, reply](gint response, GtkWidget*) {
                             // A cancelled dialog is answered with null, so the caller still gets
                             // its reply.
                             Json out = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                               // Both the list and its strings belong to the caller. Each path is
                               // copied into the JSON array before it is freed.
                               GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(fc));
                               Json list = Json::array();
                               for (GSList* f = files; f; f = f->next) {
                                 list.push_back(static_cast<char*>(f->data));
                                 g_free(f->data);
                               }
                               g_slist_free(files);
                               // With multiple set the reply is an array even for one file;
                               // otherwise it is the bare path.
                               if (multiple)
                                 out = list;
                               else if (!list.empty())
                                 out = list[0];
                             }
                             reply(CommandResult(out));
                             g_object_unref(fc);
                           }));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  // No page is granted these; they are the shell's native dialogs all the same.
  p.operations["message"] = [](const OpCall& c, OpReply reply) {
    const Json& a = c.args;
    std::string kind = arg_text(a, "kind"), buttons = arg_text(a, "buttons");
    if (buttons.empty()) buttons = "Ok";
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    // GTK_BUTTONS_NONE stands for an unrecognised name, which is refused below before any widget
    // exists.
    GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                         : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                         : buttons == "Ok"     ? GTK_BUTTONS_OK
                                               : GTK_BUTTONS_NONE;
    if (set == GTK_BUTTONS_NONE) return reply(CommandResult::error("unknown buttons " + buttons));
    // The text goes through "%s" so that percent signs in a message are shown and not read as
    // format directives.
    GtkWidget* d = gtk_message_dialog_new(active_toplevel(), GTK_DIALOG_MODAL, type, set, "%s",
                                          arg_text(a, "message").c_str());
    if (std::string title = arg_text(a, "title"); !title.empty())
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    // Enter takes the affirmative answer; Escape or closing the dialog, the other one.
    gtk_dialog_set_default_response(GTK_DIALOG(d),
                                    set == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    connect_response(
        d, std::make_shared<std::function<void(gint, GtkWidget*)>>([reply](gint response,
                                                                           GtkWidget* w) {
          // Cancel, No, Escape and closing the window all come back as false.
          reply(CommandResult(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)));
          if (w) gtk_widget_destroy(w);
        }));
    // Showing the dialog instead of running it avoids a nested main loop; the reply comes later
    // from the handler.
    gtk_widget_show(d);
  };
  p.operations["open"] = [](const OpCall& c, OpReply reply) { file_dialog(c, reply, false); };
  p.operations["save"] = [](const OpCall& c, OpReply reply) { file_dialog(c, reply, true); };
  return p;
}

}  // namespace orvanta::shell
