// The crash dialog as a GTK 3 window. This file is built into libCrashReporterDialog.so, which the
// reporter loads at run time, so the reporter itself starts and sends without GTK or a display.
//
// Mapping of the dialog template to GTK (sizes in logical pixels; one dialog unit of the template
// is about 1.5 px across and 1.6 px down at the template's font, which gives the 512 x 318 window):
// - the white header band (50 units high, about 81 px) holds the header picture at x = 16 and the
//   header text from x = 80 to 10 px before the right edge, single line, ellipsized, centred;
// - the etched lines are GtkSeparators, the greyed "Crash Reporter" label sits on the lower one;
// - the busy animation is a GtkSpinner, the link a GtkLabel link that opens the report folder;
// - the default push button is the window's default widget, so Enter in the description box sends;
//   Escape and the close box cancel in every state, as the cancel button does while it is enabled.
// The sender's "done" message becomes an idle callback on the GTK main loop (g_idle_add is safe
// from any thread); a token tells a stale notification of an earlier dialog from the current one.

#include "CrashDialogModule.h"
#include "Launcher.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

extern "C" GResource* morvex_crash_dialog_get_resource(void);
extern "C" void morvex_crash_dialog_register_resource(void);

namespace
{
constexpr const char* kResourcePrefix = "/org/morvex/crashreporter/";
constexpr int kHeaderHeight = 81;
constexpr int kDialogWidth = 512;
constexpr int kDialogHeight = 318;
constexpr int kContentMargin = 21;
// The Win32 edit box held at most 2047 UTF-16 units; GTK counts characters, which is the same for
// all but the rare characters outside the basic plane. The caller cuts the comments again anyway.
constexpr int kMaxDescriptionChars = 2047;

struct Dialog
{
    const MxCrashDialogDesc* desc = nullptr;
    uint64_t token = 0;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* headerImage = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* sendButton = nullptr;
    GtkWidget* cancelButton = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* progress = nullptr;
    // The body's texts before sending; the outcome takes their place.
    GtkWidget* bodyParts[4] = {};
    GtkWidget* outcomeBox = nullptr;
    GtkWidget* outcomeText = nullptr;
    GtkWidget* copyButton = nullptr;
    std::string reference;
    // The contents view, while it is open, and its line that says the folder could not be opened.
    GtkWidget* contents = nullptr;
    GtkWidget* noFileManager = nullptr;
    bool sending = false;
    bool outcomeShown = false;
    bool finished = false;
    int result = MX_CRASH_DIALOG_CANCELLED;
};

// The open dialog; touched on the dialog's thread only. Notifications from other threads carry a
// token and are checked against it on that thread.
Dialog* GDialog = nullptr;
std::atomic<uint64_t> GNextToken{1};

GtkWidget* MakeLabel(const std::string& text, const char* name, bool wrap);
void LogLine(const MxCrashDialogDesc* desc, int level, const char* format, ...) G_GNUC_PRINTF(3, 4);
void LogLine(const MxCrashDialogDesc* desc, int level, const char* format, ...)
{
    if (desc == nullptr || desc->log == nullptr)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    desc->log(desc->context, level, line);
}

// Texts come from string tables, which are untrusted files: a null text is empty and invalid
// UTF-8 is shown with replacement characters rather than rejected by GTK.
std::string SafeText(const char* text)
{
    if (text == nullptr)
        return std::string();
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string out(valid);
    g_free(valid);
    return out;
}

void Finish(Dialog& d, int result)
{
    if (d.finished)
        return;
    d.finished = true;
    d.result = result;
    g_main_loop_quit(d.loop);
}

struct SenderDone
{
    uint64_t token;
    int outcome; // MX_CRASH_DIALOG_SEND_*
    std::string reference;
};

// The first "%s" of a string-table text becomes `value`; the text is never used as a format.
std::string FillIn(const std::string& text, const std::string& value)
{
    const size_t at = text.find("%s");
    if (at == std::string::npos)
        return text + " " + value;
    return text.substr(0, at) + value + text.substr(at + 2);
}

// The last state: the outcome stands in the body, where a text of any length has room, instead
// of the texts that asked for the report; the player closes the dialog when they have read it.
void ShowOutcome(Dialog& d, int outcome, const std::string& reference)
{
    d.outcomeShown = true;
    gtk_spinner_stop(GTK_SPINNER(d.spinner));
    gtk_widget_hide(d.spinner);
    gtk_widget_hide(d.progress);
    for (GtkWidget* part : d.bodyParts)
        if (part != nullptr)
            gtk_widget_hide(part);
    const MxCrashDialogTexts& t = d.desc->texts;
    std::string text;
    if (outcome == MX_CRASH_DIALOG_SEND_DELIVERED)
    {
        d.reference = reference;
        text = FillIn(SafeText(t.reportSentText), reference);
        gtk_widget_set_name(d.outcomeText, "report-sent-text");
        gtk_widget_show(d.copyButton);
    }
    else
    {
        text = SafeText(outcome == MX_CRASH_DIALOG_SEND_KEPT ? t.sendFailedText : t.sendNotSentText);
        gtk_widget_set_name(d.outcomeText, "send-failed-text");
    }
    gtk_label_set_text(GTK_LABEL(d.outcomeText), text.c_str());
    gtk_widget_show(d.outcomeText);
    gtk_widget_show(d.outcomeBox);
    // Nothing is left to send: only closing remains, and it says so.
    gtk_widget_hide(d.sendButton);
    gtk_button_set_label(GTK_BUTTON(d.cancelButton), SafeText(t.closeButton).c_str());
    gtk_widget_set_sensitive(d.cancelButton, TRUE);
    gtk_widget_set_can_default(d.cancelButton, TRUE);
    gtk_widget_grab_default(d.cancelButton);
    gtk_widget_grab_focus(d.cancelButton);
}

void FreeSenderDone(gpointer data)
{
    delete static_cast<SenderDone*>(data);
}

gboolean OnSenderDoneIdle(gpointer data)
{
    const SenderDone& done = *static_cast<SenderDone*>(data);
    // A notification for a dialog that has closed (cancelled while sending) finds no dialog or
    // another token and is dropped.
    if (GDialog == nullptr || GDialog->token != done.token || !GDialog->sending || GDialog->finished)
        return G_SOURCE_REMOVE;
    Dialog& d = *GDialog;
    if (d.outcomeShown)
        return G_SOURCE_REMOVE;
    // A delivery without a reference has nothing more to tell: the dialog closes by itself.
    if (done.outcome == MX_CRASH_DIALOG_SEND_DELIVERED && done.reference.empty())
    {
        Finish(d, MX_CRASH_DIALOG_SENT);
        return G_SOURCE_REMOVE;
    }
    ShowOutcome(d, done.outcome, done.reference);
    return G_SOURCE_REMOVE;
}

// Handed to the caller's startSending; may run on any thread, any number of times.
void NotifySenderDone(uint64_t dialog, int outcome, const char* reference)
{
    // The reference is the server's text: shown as text, never as markup, and valid UTF-8.
    g_idle_add_full(G_PRIORITY_DEFAULT, OnSenderDoneIdle,
                    new SenderDone{dialog, outcome, SafeText(reference)}, FreeSenderDone);
}

void OnCopyClicked(GtkButton*, gpointer data)
{
    Dialog& d = *static_cast<Dialog*>(data);
    GtkClipboard* clipboard = gtk_widget_get_clipboard(d.window, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, d.reference.c_str(), -1);
    // The reporter ends soon after the dialog closes: hand the text to a clipboard manager, where
    // one runs, so that it can still be pasted then.
    gtk_clipboard_store(clipboard);
    LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "The player copied the report reference '%s'",
            d.reference.c_str());
}

struct OpenerWatch
{
    uint64_t token;
};

// Where no file manager could open the folder the player is told so in the contents view, instead
// of seeing nothing happen.
void SayNoFileManager(Dialog& d)
{
    if (d.noFileManager != nullptr)
        gtk_widget_show(d.noFileManager);
}

void OnOpenerExited(GPid pid, gint status, gpointer data)
{
    const uint64_t token = static_cast<OpenerWatch*>(data)->token;
    delete static_cast<OpenerWatch*>(data);
    g_spawn_close_pid(pid);
    if (GDialog != nullptr && GDialog->token == token && !g_spawn_check_wait_status(status, nullptr))
    {
        LogLine(GDialog->desc, MX_CRASH_DIALOG_LOG_WARNING,
                "The desktop could not open the report folder: no file manager answered");
        SayNoFileManager(*GDialog);
    }
}

void OpenReportFolder(Dialog& d)
{
    const char* folder = d.desc->reportFolder;
    if (folder == nullptr || folder[0] == 0)
    {
        // A test run has no report folder; handing an empty path to the desktop would open
        // whatever it picks, so nothing is opened.
        LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING, "There is no report folder to open");
        return;
    }
    // A file URI keeps the path from being read as an option or a URL by the opener.
    GFile* file = g_file_new_for_path(folder);
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);

    const char* argv[] = {"xdg-open", uri, nullptr};
    int pid = 0;
    int rc = Morvex::CrashDialog::SpawnProgram("xdg-open", argv, true, &pid);
    if (rc == 0)
    {
        g_child_watch_add(pid, OnOpenerExited, new OpenerWatch{d.token});
    }
    else
    {
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(d.window), uri, GDK_CURRENT_TIME, &error))
        {
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING, "Could not open the report folder '%s': %s", folder,
                    error ? error->message : "unknown error");
            g_clear_error(&error);
            SayNoFileManager(d);
        }
    }
    g_free(uri);
}

void AddContentsLine(GtkWidget* box, const std::string& text, const char* name, int marginStart,
                     bool monospace)
{
    GtkWidget* label = MakeLabel(text, name, true);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_margin_start(label, marginStart);
    if (monospace)
        gtk_style_context_add_class(gtk_widget_get_style_context(label), "monospace");
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
}

void AddContentsHeading(GtkWidget* box, const std::string& text)
{
    GtkWidget* label = MakeLabel(text, "contents-heading", true);
    gtk_widget_set_margin_top(label, 6);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
}

void OnContentsDestroyed(GtkWidget*, gpointer data)
{
    Dialog& d = *static_cast<Dialog*>(data);
    d.contents = nullptr;
    d.noFileManager = nullptr;
}

void OnContentsClose(GtkButton*, gpointer data)
{
    Dialog& d = *static_cast<Dialog*>(data);
    if (d.contents != nullptr)
        gtk_widget_destroy(d.contents);
}

void OnOpenFolderClicked(GtkButton*, gpointer data)
{
    OpenReportFolder(*static_cast<Dialog*>(data));
}

gboolean OnContentsKey(GtkWidget* window, GdkEventKey* event, gpointer)
{
    if (event->keyval != GDK_KEY_Escape)
        return FALSE;
    gtk_widget_destroy(window);
    return TRUE;
}

// The report's contents in a small window of its own, so that the player sees what is sent without
// a file manager: every file with its size and, for text files, its first lines, then the fields
// that go with them. The folder can still be opened from here where the desktop has a file manager.
void ShowContents(Dialog& d)
{
    if (d.contents != nullptr)
    {
        gtk_window_present(GTK_WINDOW(d.contents));
        return;
    }
    const MxCrashDialogDesc& desc = *d.desc;
    const MxCrashDialogTexts& t = desc.texts;
    d.contents = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(d.contents);
    gtk_widget_set_name(d.contents, "contents-window");
    gtk_window_set_title(window, SafeText(t.contentsTitle).c_str());
    gtk_window_set_transient_for(window, GTK_WINDOW(d.window));
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_default_size(window, 480, 360);
    g_signal_connect(d.contents, "destroy", G_CALLBACK(OnContentsDestroyed), &d);
    g_signal_connect(d.contents, "key-press-event", G_CALLBACK(OnContentsKey), &d);

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(root), 12);
    gtk_container_add(GTK_CONTAINER(d.contents), root);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_box_pack_start(GTK_BOX(root), scroller, TRUE, TRUE, 0);
    GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_name(list, "contents-list");
    gtk_container_add(GTK_CONTAINER(scroller), list);

    AddContentsHeading(list, SafeText(t.contentsFiles));
    for (uint32_t i = 0; i < desc.fileCount && desc.files != nullptr; ++i)
    {
        const MxCrashDialogFile& file = desc.files[i];
        gchar* size = g_format_size(file.size);
        AddContentsLine(list, SafeText(file.name) + "  (" + size + ")", "contents-file", 8, false);
        g_free(size);
        if (file.preview != nullptr && file.preview[0] != 0)
            AddContentsLine(list, SafeText(file.preview), "contents-preview", 20, true);
    }
    AddContentsHeading(list, SafeText(t.contentsFields));
    // The comments as they would be sent now: the given ones, then the typed text so far.
    std::string comments = SafeText(desc.comments);
    if (d.entry != nullptr && gtk_entry_get_text_length(GTK_ENTRY(d.entry)) > 0)
        comments += std::string("\n\n") + gtk_entry_get_text(GTK_ENTRY(d.entry));
    const std::pair<const char*, std::string> fields[] = {
        {t.fieldProduct, SafeText(desc.product)},
        {t.fieldComments, comments},
        {t.fieldAdditional, SafeText(desc.additional)},
    };
    for (const auto& [name, value] : fields)
        AddContentsLine(list, SafeText(name) + ": " + value, "contents-field", 8, false);

    d.noFileManager = MakeLabel(SafeText(t.noFileManagerText), "no-file-manager-text", true);
    gtk_widget_set_no_show_all(d.noFileManager, TRUE);
    gtk_box_pack_start(GTK_BOX(root), d.noFileManager, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 9);
    GtkWidget* close = gtk_button_new_with_label(SafeText(t.closeButton).c_str());
    gtk_widget_set_name(close, "contents-close-button");
    g_signal_connect(close, "clicked", G_CALLBACK(OnContentsClose), &d);
    gtk_box_pack_end(GTK_BOX(buttons), close, FALSE, FALSE, 0);
    // A test run has no folder: nothing to open.
    if (desc.reportFolder != nullptr && desc.reportFolder[0] != 0)
    {
        GtkWidget* open = gtk_button_new_with_label(SafeText(t.openFolderButton).c_str());
        gtk_widget_set_name(open, "open-folder-button");
        g_signal_connect(open, "clicked", G_CALLBACK(OnOpenFolderClicked), &d);
        gtk_box_pack_end(GTK_BOX(buttons), open, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(root), buttons, FALSE, FALSE, 0);
    gtk_window_set_focus(window, close);
    gtk_widget_show_all(d.contents);
    LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "The player looked at the report's contents (%u files)",
            desc.fileCount);
}

gboolean OnLinkActivated(GtkLabel*, gchar*, gpointer data)
{
    ShowContents(*static_cast<Dialog*>(data));
    return TRUE; // handled: GTK must not try the placeholder href itself
}

void StartSending(Dialog& d)
{
    if (d.sending || d.finished)
        return;
    d.sending = true;
    gtk_widget_set_sensitive(d.entry, FALSE);
    gtk_widget_set_sensitive(d.sendButton, FALSE);
    gtk_widget_set_sensitive(d.cancelButton, FALSE);
    gtk_widget_show(d.spinner);
    gtk_spinner_start(GTK_SPINNER(d.spinner));
    gtk_widget_show(d.progress);

    // The entry owns its text; copy it so that the callee may take as long as it likes.
    std::string text = gtk_entry_get_text(GTK_ENTRY(d.entry));
    if (!d.desc->startSending(d.desc->context, text.c_str(), NotifySenderDone, d.token))
    {
        // Without a sender nothing would ever close the dialog as sent. The player chose to send:
        // closing as cancelled would be taken as a refusal, so the dialog ends as one that could not
        // run, and the caller sends in the background (the typed text is in the report already).
        LogLine(d.desc, MX_CRASH_DIALOG_LOG_ERROR, "Could not start sending from the crash dialog");
        Finish(d, MX_CRASH_DIALOG_FAILED_TO_OPEN);
    }
}

void Repair(Dialog& d)
{
    const char* launcher = d.desc->launcherPath;
    if (launcher != nullptr && launcher[0] != 0)
    {
        int rc = Morvex::CrashDialog::StartLauncher(launcher);
        // The user is not told: the dialog closes as after any repair, and the log keeps the cause.
        if (rc != 0)
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING, "Could not start the launcher '%s': %s", launcher,
                    std::strerror(rc));
        else
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "Started the launcher '%s'", launcher);
    }
    Finish(d, MX_CRASH_DIALOG_REPAIR);
}

void OnDefaultClicked(GtkButton*, gpointer data)
{
    Dialog& d = *static_cast<Dialog*>(data);
    if (d.desc->ioCrash)
        Repair(d);
    else
        StartSending(d);
}

void OnEntryActivated(GtkEntry*, gpointer data)
{
    OnDefaultClicked(nullptr, data);
}

// Cancel, Escape and the close box. Once the sender has finished (the dialog only tells how it
// ended), closing is no longer a cancel: there is nothing left to send.
void CloseByPlayer(Dialog& d)
{
    Finish(d, d.outcomeShown ? MX_CRASH_DIALOG_SENT : MX_CRASH_DIALOG_CANCELLED);
}

void OnCancelClicked(GtkButton*, gpointer data)
{
    CloseByPlayer(*static_cast<Dialog*>(data));
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data)
{
    CloseByPlayer(*static_cast<Dialog*>(data));
    return TRUE; // the window is destroyed by the entry point, not by GTK
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data)
{
    if (event->keyval == GDK_KEY_Escape)
    {
        CloseByPlayer(*static_cast<Dialog*>(data));
        return TRUE;
    }
    return FALSE;
}

GdkPixbuf* LoadPicture(const char* name, int size, const MxCrashDialogDesc* desc)
{
    std::string path = std::string(kResourcePrefix) + name;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource_at_scale(path.c_str(), size, size, TRUE, &error);
    if (pixbuf == nullptr)
    {
        // Pictures are decoration: without an SVG loader the dialog still works without them.
        LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "Could not load the picture '%s': %s", name,
                error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    return pixbuf;
}

// Renders the SVG pictures at the window's scale factor so that they stay sharp at 2x.
void UpdatePictures(Dialog& d)
{
    const int scale = gtk_widget_get_scale_factor(d.window);
    if (GdkPixbuf* header = LoadPicture("header-picture.svg", 48 * scale, d.desc))
    {
        cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(header, scale, nullptr);
        gtk_image_set_from_surface(GTK_IMAGE(d.headerImage), surface);
        cairo_surface_destroy(surface);
        g_object_unref(header);
    }
    GList* icons = nullptr;
    for (int size : {16, 24, 32, 48, 64, 128})
    {
        if (GdkPixbuf* icon = LoadPicture("window-icon.svg", size, d.desc))
            icons = g_list_append(icons, icon);
        else
            break;
    }
    if (icons != nullptr)
    {
        gtk_window_set_icon_list(GTK_WINDOW(d.window), icons);
        g_list_free_full(icons, g_object_unref);
    }
}

// Brings the dialog to the front once it is on screen (the original asked for the foreground
// window at start-up); presenting a mapped window also gives it the keyboard where no window
// manager would.
gboolean OnMapped(GtkWidget* widget, GdkEvent*, gpointer)
{
    gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
    return FALSE;
}

void OnScaleChanged(GObject*, GParamSpec*, gpointer data)
{
    UpdatePictures(*static_cast<Dialog*>(data));
}

// Every text of the dialog wraps: a translation is often much longer than the English text, and a
// cut sentence tells the player nothing.
GtkWidget* MakeLabel(const std::string& text, const char* name, bool wrap)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    if (name != nullptr)
        gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (wrap)
    {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        // A small natural width lets the label take the window's width and wrap inside it instead
        // of widening the window to its longest line.
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    }
    else
    {
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    }
    return label;
}

void ApplyStyle()
{
    GtkCssProvider* provider = gtk_css_provider_new();
    std::string path = std::string(kResourcePrefix) + "dialog.css";
    gtk_css_provider_load_from_resource(provider, path.c_str());
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void BuildWindow(Dialog& d)
{
    const MxCrashDialogTexts& t = d.desc->texts;
    const bool io = d.desc->ioCrash != 0;

    d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(d.window);
    gtk_window_set_title(window, SafeText(t.windowTitle).c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_widget_set_name(d.window, "crash-dialog");

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(root, kDialogWidth, kDialogHeight);
    gtk_container_add(GTK_CONTAINER(d.window), root);

    // Header band: picture at x = 16, text from x = 80.
    GtkWidget* header = gtk_event_box_new();
    gtk_widget_set_name(header, "header-band");
    gtk_widget_set_size_request(header, -1, kHeaderHeight);
    GtkWidget* headerRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(header), headerRow);
    d.headerImage = gtk_image_new();
    gtk_widget_set_name(d.headerImage, "header-picture");
    gtk_widget_set_size_request(d.headerImage, 48, 48);
    gtk_widget_set_margin_start(d.headerImage, 16);
    gtk_widget_set_valign(d.headerImage, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(headerRow), d.headerImage, FALSE, FALSE, 0);
    GtkWidget* headerText = MakeLabel(SafeText(t.headerText), "header-text", true);
    gtk_widget_set_margin_start(headerText, 80 - 16 - 48);
    gtk_widget_set_margin_end(headerText, 10);
    gtk_widget_set_valign(headerText, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(headerRow), headerText, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), header, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_start(content, kContentMargin);
    gtk_widget_set_margin_end(content, kContentMargin);
    gtk_widget_set_margin_top(content, 8);
    gtk_box_pack_start(GTK_BOX(root), content, FALSE, FALSE, 0);

    GtkWidget* sorry = MakeLabel(SafeText(t.sorryText), "sorry-text", true);
    gtk_box_pack_start(GTK_BOX(content), sorry, FALSE, FALSE, 0);

    GtkWidget* description = MakeLabel(SafeText(io ? t.ioCrashDesc : t.crashDesc), "description", true);
    gtk_widget_set_margin_top(description, 8);
    gtk_box_pack_start(GTK_BOX(content), description, FALSE, FALSE, 0);
    d.bodyParts[0] = description;

    if (!io)
    {
        // The text is escaped: a string table can never inject markup or a link target.
        gchar* escaped = g_markup_escape_text(SafeText(t.reportContentLink).c_str(), -1);
        std::string markup = std::string("<a href=\"report-folder\">") + escaped + "</a>";
        g_free(escaped);
        GtkWidget* link = gtk_label_new(nullptr);
        gtk_widget_set_name(link, "report-link");
        gtk_label_set_markup(GTK_LABEL(link), markup.c_str());
        gtk_label_set_xalign(GTK_LABEL(link), 0.0f);
        gtk_widget_set_halign(link, GTK_ALIGN_START);
        gtk_widget_set_margin_top(link, 6);
        g_signal_connect(link, "activate-link", G_CALLBACK(OnLinkActivated), &d);
        gtk_box_pack_start(GTK_BOX(content), link, FALSE, FALSE, 0);
        d.bodyParts[1] = link;
    }

    GtkWidget* prompt = MakeLabel(SafeText(io ? t.pressRepairDesc : t.pleaseDescribe), "prompt", true);
    gtk_widget_set_margin_top(prompt, 6);
    gtk_box_pack_start(GTK_BOX(content), prompt, FALSE, FALSE, 0);
    d.bodyParts[2] = prompt;

    d.entry = gtk_entry_new();
    gtk_widget_set_name(d.entry, "description-entry");
    gtk_entry_set_max_length(GTK_ENTRY(d.entry), kMaxDescriptionChars);
    // Enter in the text box sends at once. Through the window's default button it would go first
    // through the button's pressed look, a quarter of a second before anything is sent.
    g_signal_connect(d.entry, "activate", G_CALLBACK(OnEntryActivated), &d);
    gtk_widget_set_margin_top(d.entry, 4);
    gtk_box_pack_start(GTK_BOX(content), d.entry, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(d.entry, io);
    d.bodyParts[3] = d.entry;

    // How the send ended, shown in place of the texts above once the sender is done.
    d.outcomeBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_name(d.outcomeBox, "outcome");
    gtk_widget_set_margin_top(d.outcomeBox, 8);
    d.outcomeText = MakeLabel(std::string(), "send-failed-text", true);
    gtk_label_set_selectable(GTK_LABEL(d.outcomeText), TRUE);
    gtk_box_pack_start(GTK_BOX(d.outcomeBox), d.outcomeText, FALSE, FALSE, 0);
    d.copyButton = gtk_button_new_with_label(SafeText(t.copyButton).c_str());
    gtk_widget_set_name(d.copyButton, "copy-button");
    gtk_widget_set_halign(d.copyButton, GTK_ALIGN_START);
    g_signal_connect(d.copyButton, "clicked", G_CALLBACK(OnCopyClicked), &d);
    gtk_box_pack_start(GTK_BOX(d.outcomeBox), d.copyButton, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(d.outcomeBox, TRUE);
    gtk_widget_set_no_show_all(d.outcomeText, TRUE);
    gtk_widget_set_no_show_all(d.copyButton, TRUE);
    gtk_box_pack_start(GTK_BOX(content), d.outcomeBox, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(root), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), TRUE, TRUE, 0);

    // The line above the buttons with the greyed product label resting on it near the right.
    GtkWidget* brandRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    GtkWidget* lineLeft = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_valign(lineLeft, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(brandRow), lineLeft, TRUE, TRUE, 0);
    GtkWidget* brand = gtk_label_new("Crash Reporter");
    gtk_widget_set_name(brand, "brand-label");
    gtk_widget_set_sensitive(brand, FALSE);
    gtk_box_pack_start(GTK_BOX(brandRow), brand, FALSE, FALSE, 0);
    GtkWidget* lineRight = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_valign(lineRight, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(lineRight, 21, -1);
    gtk_box_pack_start(GTK_BOX(brandRow), lineRight, FALSE, FALSE, 0);
    gtk_widget_set_margin_top(brandRow, 8);
    gtk_box_pack_start(GTK_BOX(root), brandRow, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 9);
    gtk_widget_set_name(buttons, "dialog-buttons");
    gtk_widget_set_margin_start(buttons, 28);
    gtk_widget_set_margin_end(buttons, 12);
    gtk_widget_set_margin_top(buttons, 10);
    gtk_widget_set_margin_bottom(buttons, 11);
    d.spinner = gtk_spinner_new();
    gtk_widget_set_name(d.spinner, "spinner");
    gtk_widget_set_size_request(d.spinner, 16, 16);
    gtk_widget_set_no_show_all(d.spinner, TRUE);
    gtk_box_pack_start(GTK_BOX(buttons), d.spinner, FALSE, FALSE, 0);
    d.progress = MakeLabel(SafeText(t.progressText), "progress-text", true);
    gtk_widget_set_no_show_all(d.progress, TRUE);
    gtk_box_pack_start(GTK_BOX(buttons), d.progress, TRUE, TRUE, 0);
    d.sendButton = gtk_button_new_with_label(SafeText(io ? t.repairButton : t.sendReportButton).c_str());
    gtk_widget_set_name(d.sendButton, "default-button");
    gtk_widget_set_can_default(d.sendButton, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(d.sendButton), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    d.cancelButton = gtk_button_new_with_label(SafeText(t.cancelButton).c_str());
    gtk_widget_set_name(d.cancelButton, "cancel-button");
    gtk_box_pack_end(GTK_BOX(buttons), d.cancelButton, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), d.sendButton, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), buttons, FALSE, FALSE, 0);

    g_signal_connect(d.sendButton, "clicked", G_CALLBACK(OnDefaultClicked), &d);
    g_signal_connect(d.cancelButton, "clicked", G_CALLBACK(OnCancelClicked), &d);
    g_signal_connect(d.window, "delete-event", G_CALLBACK(OnDeleteEvent), &d);
    g_signal_connect(d.window, "key-press-event", G_CALLBACK(OnKeyPress), &d);
    g_signal_connect(d.window, "notify::scale-factor", G_CALLBACK(OnScaleChanged), &d);
    g_signal_connect(d.window, "map-event", G_CALLBACK(OnMapped), &d);

    UpdatePictures(d);
    gtk_widget_grab_default(d.sendButton);
    gtk_widget_show_all(d.window);
    if (io)
        gtk_widget_grab_focus(d.sendButton);
    else
        gtk_widget_grab_focus(d.entry);
}

bool GtkStarted(const MxCrashDialogDesc* desc)
{
    static int state = 0; // 0 not tried, 1 started, -1 failed: GTK can be started once per process
    if (state == 0)
    {
        // GTK would otherwise switch the whole process to the user's locale, and with it the
        // number formats of every later log line and request body.
        gtk_disable_setlocale();
        state = gtk_init_check(nullptr, nullptr) ? 1 : -1;
        if (state == 1)
        {
            morvex_crash_dialog_register_resource();
            ApplyStyle();
            // Texts the player may copy (the reference, the contents) must not show up selected
            // whole just because they took the focus.
            g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
        }
    }
    if (state != 1)
        LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "Could not start GTK: no usable display");
    return state == 1;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int MxCrashDialog_Run(const MxCrashDialogDesc* desc)
{
    if (desc == nullptr || desc->version != MX_CRASH_DIALOG_VERSION ||
        desc->size != sizeof(MxCrashDialogDesc) || desc->startSending == nullptr)
    {
        LogLine(desc != nullptr && desc->size == sizeof(MxCrashDialogDesc) ? desc : nullptr,
                MX_CRASH_DIALOG_LOG_WARNING, "The crash dialog was given an unusable description");
        return MX_CRASH_DIALOG_FAILED_TO_OPEN;
    }
    if (GDialog != nullptr)
    {
        LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "A crash dialog is already open");
        return MX_CRASH_DIALOG_FAILED_TO_OPEN;
    }
    if (!GtkStarted(desc))
        return MX_CRASH_DIALOG_FAILED_TO_OPEN;

    Dialog d;
    d.desc = desc;
    d.token = GNextToken.fetch_add(1);
    d.loop = g_main_loop_new(nullptr, FALSE);
    GDialog = &d;
    BuildWindow(d);
    gtk_window_present(GTK_WINDOW(d.window));
    g_main_loop_run(d.loop);

    GDialog = nullptr;
    if (d.contents != nullptr)
        gtk_widget_destroy(d.contents);
    gtk_widget_destroy(d.window);
    // Let the window disappear now: after a cancel while sending the caller still waits for its
    // sender before it returns to any loop.
    for (int i = 0; i < 100 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
    g_main_loop_unref(d.loop);
    return d.result;
}
