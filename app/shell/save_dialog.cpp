/*
 * Asks the user where to save a file and hands the answer to a waiting thread. The caller's thread
 * posts the dialog to the main thread and blocks on a future; the dialog's response handler
 * fulfils the matching promise. A chosen location arrives as a URI and is turned into a local path
 * before it is returned.
 */
#include "app/shell/save_dialog.h"

#include <gtk/gtk.h>

#include <future>

#include "app/shell/main_thread.h"

namespace orvanta::shell {
namespace {

using Answer = Result<std::optional<std::filesystem::path>>;

// The shell's own title; commands set none.
constexpr const char* kSaveFileTitle = "Save File";

class NativeSaveFileDialog final : public SaveFileDialog {
 public:
  Answer ask(const SaveFileRequest& request) override {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    // The main thread must stay free to run the dialog, so calling this from it would block
    // forever.
    post_main([request, done] { show(request, done); });
    // The user takes as long as they take; the waiting thread is a blocking-pool one.
    return answer.get();
  }

 private:
  static void show(const SaveFileRequest& request, std::shared_ptr<std::promise<Answer>> done) {
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(
        kSaveFileTitle, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(fc);
    // The dialog asks before it lets the user pick a file that exists.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Extensions come without the dot: "pdf" gives "*.pdf".
        std::string pattern = "*." + ext;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (request.start_dir) {
      gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
    }
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    // Signal data is a raw pointer, so this heap copy keeps the promise alive after show()
    // returns; the closure's destroy notifier deletes it.
    auto* holder = new std::shared_ptr<std::promise<Answer>>(std::move(done));
    g_signal_connect_data(
        fc, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& p = **static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
          std::optional<std::filesystem::path> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d));
            std::string location = uri ? uri : "";
            g_free(uri);
            auto path = local_path_of_location(location);
            if (!path) {
              p.set_value(Err(path.take_error()));
              g_object_unref(d);
              return;
            }
            out = std::move(*path);
          }
          // Any response but accept leaves out empty, which is a success without a path, not an
          // error.
          p.set_value(std::move(out));
          // Drops the reference show() created. It comes after set_value, since p points into data
          // that goes with the signal handler.
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
  }
};

}  // namespace

std::shared_ptr<SaveFileDialog> native_save_file_dialog() {
  return std::make_shared<NativeSaveFileDialog>();
}

Result<std::filesystem::path> local_path_of_location(const std::string& location) {
  // Plain text is returned as it stands, so a "%20" in it is not decoded.
  if (location.find("://") == std::string::npos) return std::filesystem::path(location);
  GError* err = nullptr;
  gchar* path = g_filename_from_uri(location.c_str(), nullptr, &err);
  if (!path) {
    std::string text = err ? err->message : "not a local file";
    if (err) g_error_free(err);
    return Err("the chosen location is not a local file: " + text);
  }
  // Copies the decoded name before GLib's buffer is freed.
  std::filesystem::path out(path);
  g_free(path);
  return out;
}

}  // namespace orvanta::shell
