// The crash dialog on Windows: a resource dialog of the reporter's own executable, run with the
// same plain-C contract as the GTK module (CrashDialogModule.h), linked in statically.
//
// Engine call -> Windows call:
//   MxCrashDialog_Run       -> InitCommonControlsEx (animation, link), DialogBoxParamW on template 109
//                              of the executable; the fonts are CreateFontIndirectW, deleted after it
//   the texts               -> SetWindowTextW / SetDlgItemTextW (UTF-8 turned into UTF-16 here)
//   busy animation          -> ACM_OPENW (AVI 103 of the executable), ACM_PLAY / ACM_STOP
//   header band             -> WM_ERASEBKGND: FillRect, DrawTextW, DrawIconEx
//   sender done (any thread)-> PostMessageW(WM_APP) to the dialog
//   the link                -> WM_NOTIFY NM_CLICK / NM_RETURN of the SysLink: the contents view
//                              (DialogBoxParamW on template 111)
//   open the report folder  -> ShellExecuteW("open")
//   repair                  -> CrashDialog::StartLauncher (CreateProcessW)
//   copy the reference      -> OpenClipboard, SetClipboardData(CF_UNICODETEXT)
//   text fit                -> DrawTextW(DT_CALCRECT) with each control's font

#include "CrashDialogIds_Windows.h"
#include "CrashDialogModule.h"
#include "Launcher.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr int kMaxDescriptionChars = 2047;

// A font this dialog made; deleted with its owner.
class ScopedFont
{
public:
    ScopedFont() = default;
    ~ScopedFont() { Reset(nullptr); }
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;
    void Reset(HFONT font)
    {
        if (m_font != nullptr)
            ::DeleteObject(m_font);
        m_font = font;
    }
    HFONT Get() const { return m_font; }

private:
    HFONT m_font = nullptr;
};

// An icon this dialog loaded at a size of its own (LR_SHARED is only for the system's sizes).
class ScopedIcon
{
public:
    ScopedIcon() = default;
    ~ScopedIcon() { Reset(nullptr); }
    ScopedIcon(const ScopedIcon&) = delete;
    ScopedIcon& operator=(const ScopedIcon&) = delete;
    void Reset(HICON icon)
    {
        if (m_icon != nullptr)
            ::DestroyIcon(m_icon);
        m_icon = icon;
    }
    HICON Get() const { return m_icon; }

private:
    HICON m_icon = nullptr;
};

struct Dialog
{
    const MxCrashDialogDesc* desc = nullptr;
    uint64_t token = 0;
    HWND window = nullptr;
    ScopedFont headerFont;
    ScopedFont boldFont;
    ScopedIcon headerPicture;
    int dpi = 96;
    std::wstring reference;
    bool sending = false;
    bool outcomeShown = false;
    bool finished = false;
    // The contents view while it is open.
    HWND contents = nullptr;
};

// The sender's answer travels through this slot: the sender's thread fills it and posts WM_APP,
// the dialog's thread takes it. A notification for another dialog (a stale token) is dropped.
struct NotifySlot
{
    std::mutex lock;
    HWND window = nullptr;
    uint64_t token = 0;
    bool pending = false;
    int outcome = MX_CRASH_DIALOG_SEND_FAILED;
    std::string reference;
};
NotifySlot GNotify;
uint64_t GNextToken = 1;
bool GOpen = false;

void LogLine(const MxCrashDialogDesc* desc, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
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

// Texts come from string tables, which are untrusted files: a null text is empty, and invalid UTF-8
// becomes replacement characters (MultiByteToWideChar without MB_ERR_INVALID_CHARS).
std::wstring Wide(const char* text)
{
    if (text == nullptr || text[0] == 0)
        return std::wstring();
    const int length = static_cast<int>(std::strlen(text));
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, length, out.data(), needed);
    return out;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int length = static_cast<int>(text.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::string();
    std::string out(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

// A button reads '&' as the mark of its access key; the tables' texts are shown as they stand.
std::wstring ButtonText(const char* text)
{
    std::wstring out;
    for (wchar_t c : Wide(text))
    {
        out += c;
        if (c == L'&')
            out += L'&';
    }
    return out;
}

// The link control reads its text as markup; a table's '<' or '>' must not open or close a link.
std::wstring LinkText(const char* text)
{
    std::wstring plain = Wide(text);
    std::replace(plain.begin(), plain.end(), L'<', L'\u2039');
    std::replace(plain.begin(), plain.end(), L'>', L'\u203A');
    return L"<a>" + plain + L"</a>";
}

// The first "%s" of a table's text becomes `value`; the text is never used as a format.
std::wstring FillIn(const std::wstring& text, const std::wstring& value)
{
    const size_t at = text.find(L"%s");
    if (at == std::wstring::npos)
        return text + L" " + value;
    return text.substr(0, at) + value + text.substr(at + 2);
}

void SetItemText(HWND window, int id, const std::wstring& text)
{
    if (HWND item = ::GetDlgItem(window, id))
        ::SetWindowTextW(item, text.c_str());
}

void ShowItem(HWND window, int id, bool show)
{
    if (HWND item = ::GetDlgItem(window, id))
        ::ShowWindow(item, show ? SW_SHOW : SW_HIDE);
}

void EnableItem(HWND window, int id, bool enable)
{
    if (HWND item = ::GetDlgItem(window, id))
        ::EnableWindow(item, enable ? TRUE : FALSE);
}

std::wstring ItemText(HWND item)
{
    const int length = ::GetWindowTextLengthW(item);
    std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
    const int got = ::GetWindowTextW(item, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

// A child's rectangle in its dialog's client coordinates.
RECT ItemRect(HWND window, HWND item)
{
    RECT rect = {};
    ::GetWindowRect(item, &rect);
    ::MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

void MoveItem(HWND window, HWND item, const RECT& rect)
{
    (void)window;
    ::SetWindowPos(item, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

// The extent `text` needs in `item`'s font: wrapped at `wrapWidth` when it is > 0, on one line
// otherwise (as the control itself draws it).
SIZE TextExtent(HWND item, const std::wstring& text, int wrapWidth)
{
    SIZE size = {0, 0};
    HDC dc = ::GetDC(item);
    if (dc == nullptr)
        return size;
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(item, WM_GETFONT, 0, 0));
    HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
    RECT rect = {0, 0, wrapWidth > 0 ? wrapWidth : 0, 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
    format |= wrapWidth > 0 ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE;
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
    if (old != nullptr)
        ::SelectObject(dc, old);
    ::ReleaseDC(item, dc);
    size.cx = rect.right - rect.left;
    size.cy = rect.bottom - rect.top;
    return size;
}

// Whether the control is meant to show: during WM_INITDIALOG the dialog itself is not visible yet,
// so IsWindowVisible would say no for every child.
bool Shown(HWND item)
{
    return (::GetWindowLongPtrW(item, GWL_STYLE) & WS_VISIBLE) != 0;
}

int Scaled(const Dialog& d, int pixelsAt96)
{
    return ::MulDiv(pixelsAt96, d.dpi, 96);
}

// Grows the dialog and moves every child whose top is at or below `from` by `by` pixels.
void PushDown(HWND window, int from, int by)
{
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT))
    {
        RECT rect = ItemRect(window, child);
        if (rect.top >= from)
        {
            ::OffsetRect(&rect, 0, by);
            MoveItem(window, child, rect);
        }
    }
    RECT frame = {};
    ::GetWindowRect(window, &frame);
    ::SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + by,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

// The top of the nearest visible child below `rect` that shares some of its width; the dialog's
// button line when there is none.
int NextTopBelow(HWND window, HWND item, const RECT& rect)
{
    int next = INT_MAX;
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT))
    {
        if (child == item || !Shown(child))
            continue;
        const RECT other = ItemRect(window, child);
        if (other.top > rect.top && other.left < rect.right && other.right > rect.left)
            next = std::min(next, static_cast<int>(other.top));
    }
    return next == INT_MAX ? static_cast<int>(rect.bottom) : next;
}

// The template's fixed label above the button line (the only static without an id of its own).
HWND FixedLabel(HWND window)
{
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT))
        if ((::GetDlgCtrlID(child) & 0xFFFF) == 0xFFFF && ::GetWindowTextLengthW(child) > 0)
            return child;
    return nullptr;
}

// The texts of another language can be longer than the template's: a wrapped text that needs more
// lines gets them and pushes what is below it down (the dialog grows), the buttons widen to their
// longest caption (growing to the left), and single lines widen as far as the dialog allows.
void FitLayout(Dialog& d)
{
    HWND w = d.window;
    RECT client = {};
    ::GetClientRect(w, &client);
    const int margin = Scaled(d, 12);
    for (int id : {MX_IDC_DESCRIPTION, MX_IDC_PROMPT})
    {
        HWND item = ::GetDlgItem(w, id);
        if (item == nullptr || !Shown(item))
            continue;
        RECT rect = ItemRect(w, item);
        const SIZE need = TextExtent(item, ItemText(item), rect.right - rect.left);
        const int room = NextTopBelow(w, item, rect) - rect.top;
        if (need.cy > room)
        {
            // A little air between the grown text and what it pushes down.
            PushDown(w, rect.top + room, need.cy - room + Scaled(d, 4));
            rect = ItemRect(w, item);
        }
        // The control itself may be shorter than the room below it.
        if (need.cy > rect.bottom - rect.top)
        {
            rect.bottom = rect.top + need.cy;
            MoveItem(w, item, rect);
        }
    }
    for (int id : {MX_IDC_SORRY, MX_IDC_LINK})
    {
        HWND item = ::GetDlgItem(w, id);
        if (item == nullptr)
            continue;
        RECT rect = ItemRect(w, item);
        std::wstring text = ItemText(item);
        if (id == MX_IDC_LINK && text.size() >= 7)
            text = text.substr(3, text.size() - 7);
        const SIZE need = TextExtent(item, text, 0);
        if (need.cx > rect.right - rect.left)
        {
            rect.right = std::min<LONG>(client.right - margin, rect.left + need.cx + Scaled(d, 2));
            MoveItem(w, item, rect);
        }
    }
    // The fixed label keeps its right edge and grows to the left.
    if (HWND label = FixedLabel(w))
    {
        RECT rect = ItemRect(w, label);
        const SIZE need = TextExtent(label, ItemText(label), 0);
        if (need.cx > rect.right - rect.left)
        {
            rect.left = std::max<LONG>(margin, rect.right - need.cx - Scaled(d, 2));
            MoveItem(w, label, rect);
        }
    }
    // Both buttons as wide as the wider caption needs, kept at the right edge.
    HWND send = ::GetDlgItem(w, MX_IDC_SEND);
    HWND cancel = ::GetDlgItem(w, IDCANCEL);
    HWND copy = ::GetDlgItem(w, MX_IDC_COPY);
    if (send != nullptr && cancel != nullptr)
    {
        const RECT sendRect = ItemRect(w, send);
        const RECT cancelRect = ItemRect(w, cancel);
        const int padding = Scaled(d, 16);
        int width = cancelRect.right - cancelRect.left;
        for (HWND button : {send, cancel, copy})
            if (button != nullptr)
                width = std::max<int>(width, TextExtent(button, ItemText(button), 0).cx + padding);
        const int gap = cancelRect.left - sendRect.right;
        RECT r = cancelRect;
        r.left = r.right - width;
        MoveItem(w, cancel, r);
        RECT s = sendRect;
        s.right = r.left - gap;
        s.left = s.right - width;
        MoveItem(w, send, s);
        if (copy != nullptr)
        {
            RECT c = ItemRect(w, copy);
            c.right = s.left - gap;
            c.left = c.right - width;
            MoveItem(w, copy, c);
        }
        // The progress text ends before the buttons start.
        if (HWND progress = ::GetDlgItem(w, MX_IDC_PROGRESS))
        {
            RECT p = ItemRect(w, progress);
            p.right = std::max<LONG>(p.left, s.left - gap);
            MoveItem(w, progress, p);
        }
    }
}

// Logs every text that does not fit its control, measured in the control's own font: the layout
// checks of the tests read these lines. Returns how many do not fit.
int CheckFit(Dialog& d)
{
    HWND w = d.window;
    int misfits = 0;
    const int ids[] = {MX_IDC_DESCRIPTION, MX_IDC_PROMPT, MX_IDC_SORRY, MX_IDC_PROGRESS,
                       MX_IDC_LINK,        MX_IDC_SEND,   IDCANCEL,     MX_IDC_COPY};
    for (int id : ids)
    {
        HWND item = id == -1 ? FixedLabel(w) : ::GetDlgItem(w, id);
        if (item == nullptr)
            continue;
        // Hidden controls that will show later (progress, copy) are measured too; hidden ones that
        // never show in this mode (the link and the prompt's box after an I/O failure) are not.
        if (!Shown(item) && id != MX_IDC_PROGRESS && id != MX_IDC_COPY)
            continue;
        const RECT rect = ItemRect(w, item);
        const int width = rect.right - rect.left;
        int height = rect.bottom - rect.top;
        std::wstring text = ItemText(item);
        const bool wraps = id == MX_IDC_DESCRIPTION || id == MX_IDC_PROMPT;
        const bool button = id == MX_IDC_SEND || id == IDCANCEL || id == MX_IDC_COPY;
        if (id == MX_IDC_LINK && text.size() >= 7)
            text = text.substr(3, text.size() - 7);
        // A wrapped text must also end before the next control below it begins.
        if (wraps)
            height = std::min(height, NextTopBelow(w, item, rect) - static_cast<int>(rect.top));
        const SIZE need = TextExtent(item, text, wraps ? width : 0);
        const int needWidth = need.cx + (button ? Scaled(d, 8) : 0);
        if (needWidth > width || need.cy > height)
        {
            ++misfits;
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING,
                    "Crash dialog: the text of control %d does not fit (needs %ldx%ld px, has %dx%d px at %d "
                    "dpi)",
                    id, static_cast<long>(needWidth), static_cast<long>(need.cy), width, height, d.dpi);
        }
    }
    // The header text is drawn with an ellipsis when it is longer than its band.
    RECT client = {};
    ::GetClientRect(w, &client);
    HDC dc = ::GetDC(w);
    if (dc != nullptr)
    {
        HGDIOBJ old = ::SelectObject(dc, d.headerFont.Get());
        const std::wstring header = Wide(d.desc->texts.headerText);
        RECT rect = {0, 0, 0, 0};
        ::DrawTextW(dc, header.c_str(), static_cast<int>(header.size()), &rect,
                    DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
        ::SelectObject(dc, old);
        ::ReleaseDC(w, dc);
        const int room = client.right - 10 - Scaled(d, 80);
        if (rect.right > room)
        {
            ++misfits;
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING,
                    "Crash dialog: the header text does not fit (needs %ld px, has %d px at %d dpi)",
                    static_cast<long>(rect.right), room, d.dpi);
        }
    }
    LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "Crash dialog: layout checked at %d dpi, %d text(s) do not fit",
            d.dpi, misfits);
    return misfits;
}

void Finish(Dialog& d, int result)
{
    if (d.finished)
        return;
    d.finished = true;
    if (d.contents != nullptr)
        ::EndDialog(d.contents, IDCANCEL);
    ::EndDialog(d.window, result);
}

// The last state: the outcome stands in the body in place of the texts that asked for the report;
// the player closes the dialog when they have read it.
void ShowOutcome(Dialog& d, int outcome, const std::wstring& reference)
{
    HWND w = d.window;
    d.outcomeShown = true;
    if (HWND animation = ::GetDlgItem(w, MX_IDC_ANIMATION))
    {
        ::SendMessageW(animation, ACM_STOP, 0, 0);
        ::ShowWindow(animation, SW_HIDE);
    }
    ShowItem(w, MX_IDC_PROGRESS, false);
    for (int id : {MX_IDC_PROMPT, MX_IDC_USER_TEXT, MX_IDC_LINK})
        ShowItem(w, id, false);
    const MxCrashDialogTexts& t = d.desc->texts;
    std::wstring text;
    if (outcome == MX_CRASH_DIALOG_SEND_DELIVERED)
    {
        d.reference = reference;
        text = FillIn(Wide(t.reportSentText), reference);
        ShowItem(w, MX_IDC_COPY, true);
    }
    else
    {
        text = Wide(outcome == MX_CRASH_DIALOG_SEND_KEPT ? t.sendFailedText : t.sendNotSentText);
    }
    // The body from the description's top down to the button line holds the outcome.
    if (HWND body = ::GetDlgItem(w, MX_IDC_DESCRIPTION))
    {
        RECT rect = ItemRect(w, body);
        if (HWND line = ::GetDlgItem(w, MX_IDC_BUTTON_LINE))
            rect.bottom = ItemRect(w, line).top - Scaled(d, 12);
        MoveItem(w, body, rect);
        ::SetWindowTextW(body, text.c_str());
        const SIZE need = TextExtent(body, text, rect.right - rect.left);
        if (need.cy > rect.bottom - rect.top)
            PushDown(w, rect.bottom, need.cy - (rect.bottom - rect.top));
    }
    ShowItem(w, MX_IDC_SEND, false);
    SetItemText(w, IDCANCEL, ButtonText(t.closeButton));
    EnableItem(w, IDCANCEL, true);
    ::SendMessageW(w, DM_SETDEFID, IDCANCEL, 0);
    if (HWND close = ::GetDlgItem(w, IDCANCEL))
        ::SendMessageW(w, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(close), TRUE);
    ::InvalidateRect(w, nullptr, TRUE);
    LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "Crash dialog: shows the outcome: %s", Narrow(text).c_str());
}

// Handed to the caller's startSending; may run on any thread, any number of times.
void NotifySenderDone(uint64_t dialog, int outcome, const char* reference)
{
    std::lock_guard<std::mutex> lock(GNotify.lock);
    if (GNotify.window == nullptr || GNotify.token != dialog || GNotify.pending)
        return;
    GNotify.pending = true;
    GNotify.outcome = outcome;
    GNotify.reference = reference ? reference : "";
    ::PostMessageW(GNotify.window, WM_APP, 0, 0);
}

void OnSenderDone(Dialog& d)
{
    int outcome = MX_CRASH_DIALOG_SEND_FAILED;
    std::string reference;
    {
        std::lock_guard<std::mutex> lock(GNotify.lock);
        if (!GNotify.pending)
            return;
        outcome = GNotify.outcome;
        reference = GNotify.reference;
    }
    if (!d.sending || d.finished || d.outcomeShown)
        return;
    // A delivery without a reference has nothing more to tell: the dialog closes by itself.
    if (outcome == MX_CRASH_DIALOG_SEND_DELIVERED && reference.empty())
    {
        Finish(d, MX_CRASH_DIALOG_SENT);
        return;
    }
    ShowOutcome(d, outcome, Wide(reference.c_str()));
}

void StartSending(Dialog& d)
{
    if (d.sending || d.finished)
        return;
    HWND w = d.window;
    d.sending = true;
    EnableItem(w, MX_IDC_USER_TEXT, false);
    EnableItem(w, MX_IDC_SEND, false);
    EnableItem(w, IDCANCEL, false);
    if (HWND animation = ::GetDlgItem(w, MX_IDC_ANIMATION))
    {
        ::SendMessageW(animation, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
        ::ShowWindow(animation, SW_SHOW);
    }
    ShowItem(w, MX_IDC_PROGRESS, true);

    std::wstring typed;
    if (HWND box = ::GetDlgItem(w, MX_IDC_USER_TEXT))
    {
        typed = ItemText(box);
        if (typed.size() > kMaxDescriptionChars)
            typed.resize(kMaxDescriptionChars);
    }
    const std::string text = Narrow(typed);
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
        const int rc = Morvex::CrashDialog::StartLauncher(launcher);
        // The player is not told: the dialog closes as after any repair, and the log keeps the cause.
        if (rc != 0)
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING, "Could not start the launcher '%s': %s", launcher,
                    std::strerror(rc));
        else
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "Started the launcher '%s'", launcher);
    }
    Finish(d, MX_CRASH_DIALOG_REPAIR);
}

void CopyReference(Dialog& d)
{
    if (!::OpenClipboard(d.window))
        return;
    ::EmptyClipboard();
    const size_t bytes = (d.reference.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory != nullptr)
    {
        if (void* at = ::GlobalLock(memory))
        {
            std::memcpy(at, d.reference.c_str(), bytes);
            ::GlobalUnlock(memory);
        }
        // On success the clipboard owns the memory.
        if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr)
            ::GlobalFree(memory);
    }
    ::CloseClipboard();
    LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "The player copied the report reference '%s'",
            Narrow(d.reference).c_str());
}

// Decimal units, as file managers show sizes.
std::wstring FormatSize(uint64_t size)
{
    wchar_t text[64];
    if (size < 1000)
        std::swprintf(text, 64, L"%llu bytes", static_cast<unsigned long long>(size));
    else if (size < 1000 * 1000)
        std::swprintf(text, 64, L"%.1f kB", static_cast<double>(size) / 1000.0);
    else
        std::swprintf(text, 64, L"%.1f MB", static_cast<double>(size) / 1000000.0);
    return text;
}

// An edit control breaks lines only at "\r\n".
std::wstring WithCrLf(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text)
    {
        if (c == L'\n')
            out += L'\r';
        if (c != L'\r')
            out += c;
    }
    return out;
}

void OpenReportFolder(Dialog& d, HWND contents)
{
    const char* folder = d.desc->reportFolder;
    if (folder == nullptr || folder[0] == 0)
    {
        // A test run has no report folder; an empty path would open whatever the shell picks.
        LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING, "There is no report folder to open");
        return;
    }
    std::wstring path = Wide(folder);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    const INT_PTR rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(contents, L"open", path.c_str(), nullptr, nullptr, SW_SHOW));
    if (rc <= 32)
    {
        LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING, "Could not open the report folder '%s' (shell error %d)",
                folder, static_cast<int>(rc));
        ShowItem(contents, MX_IDC_NO_FILE_MANAGER, true);
    }
    else
    {
        LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "Opened the report folder '%s'", folder);
    }
}

INT_PTR CALLBACK ContentsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dialog* d = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    switch (message)
    {
    case WM_INITDIALOG:
    {
        d = reinterpret_cast<Dialog*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        d->contents = window;
        const MxCrashDialogDesc& desc = *d->desc;
        const MxCrashDialogTexts& t = desc.texts;
        ::SetWindowTextW(window, Wide(t.contentsTitle).c_str());
        // Every file with its size and, for text files, its first lines; then the fields that go
        // with them, the comments as they would be sent now.
        std::wstring text = Wide(t.contentsFiles) + L"\n";
        for (uint32_t i = 0; i < desc.fileCount && desc.files != nullptr; ++i)
        {
            const MxCrashDialogFile& file = desc.files[i];
            text += L"    " + Wide(file.name) + L"  (" + FormatSize(file.size) + L")\n";
            if (file.preview != nullptr && file.preview[0] != 0)
            {
                std::wstring preview = Wide(file.preview);
                size_t at = 0;
                while (at <= preview.size())
                {
                    size_t end = preview.find(L'\n', at);
                    if (end == std::wstring::npos)
                        end = preview.size();
                    text += L"        " + preview.substr(at, end - at) + L"\n";
                    at = end + 1;
                }
            }
        }
        std::wstring comments = Wide(desc.comments);
        if (HWND box = ::GetDlgItem(d->window, MX_IDC_USER_TEXT))
        {
            const std::wstring typed = ItemText(box);
            if (!typed.empty())
                comments += L"\n\n" + typed;
        }
        text += L"\n" + Wide(t.contentsFields) + L"\n";
        text += L"    " + Wide(t.fieldProduct) + L": " + Wide(desc.product) + L"\n";
        text += L"    " + Wide(t.fieldComments) + L": " + comments + L"\n";
        text += L"    " + Wide(t.fieldAdditional) + L": " + Wide(desc.additional) + L"\n";
        SetItemText(window, MX_IDC_CONTENTS_TEXT, WithCrLf(text));
        SetItemText(window, MX_IDC_NO_FILE_MANAGER, Wide(t.noFileManagerText));
        SetItemText(window, MX_IDC_OPEN_FOLDER, ButtonText(t.openFolderButton));
        SetItemText(window, IDCANCEL, ButtonText(t.closeButton));
        // A test run has no folder: nothing to open.
        ShowItem(window, MX_IDC_OPEN_FOLDER, desc.reportFolder != nullptr && desc.reportFolder[0] != 0);
        if (HWND close = ::GetDlgItem(window, IDCANCEL))
            ::SetFocus(close);
        LogLine(d->desc, MX_CRASH_DIALOG_LOG_INFO, "The player looked at the report's contents (%u files)",
                desc.fileCount);
        return FALSE; // the focus was set here
    }
    case WM_COMMAND:
        if (d == nullptr)
            return TRUE;
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK)
            ::EndDialog(window, IDCANCEL);
        else if (LOWORD(wParam) == MX_IDC_OPEN_FOLDER)
            OpenReportFolder(*d, window);
        return TRUE;
    case WM_DESTROY:
        if (d != nullptr)
            d->contents = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

void ShowContents(Dialog& d)
{
    if (d.contents != nullptr)
        return;
    ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(MX_IDD_CONTENTS), d.window, ContentsProc,
                      reinterpret_cast<LPARAM>(&d));
}

// The fonts and the header picture at `dpi` (0: the window's own scale).
void MakeFonts(Dialog& d, int dpi)
{
    d.dpi = dpi;
    HDC dc = dpi > 0 ? nullptr : ::GetDC(d.window);
    if (dc != nullptr)
    {
        d.dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
        ::ReleaseDC(d.window, dc);
    }
    if (d.dpi <= 0)
        d.dpi = 96;
    LOGFONTW header = {};
    header.lfHeight = Scaled(d, 25);
    header.lfWeight = FW_NORMAL;
    header.lfQuality = ANTIALIASED_QUALITY;
    ::wcsncpy(header.lfFaceName, L"Tahoma", LF_FACESIZE - 1);
    d.headerFont.Reset(::CreateFontIndirectW(&header));
    // The header picture at the same scale, drawn at each repaint.
    const int size = Scaled(d, 48);
    d.headerPicture.Reset(
        static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(MX_IDI_HEADER_PICTURE),
                                        IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
    // The bold line in the dialog's own font, which is already at the window's scale.
    HFONT dialogFont = reinterpret_cast<HFONT>(::SendMessageW(d.window, WM_GETFONT, 0, 0));
    LOGFONTW bold = {};
    if (::GetObjectW(dialogFont ? static_cast<HGDIOBJ>(dialogFont) : ::GetStockObject(DEFAULT_GUI_FONT),
                     sizeof(bold), &bold) != 0)
    {
        bold.lfWeight = FW_BOLD;
        d.boldFont.Reset(::CreateFontIndirectW(&bold));
    }
}

void InitDialog(Dialog& d, HWND window)
{
    d.window = window;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const MxCrashDialogDesc& desc = *d.desc;
    const MxCrashDialogTexts& t = desc.texts;
    const bool io = desc.ioCrash != 0;
    // LR_SHARED: the system owns these icons.
    if (HANDLE small =
            ::LoadImageW(instance, MAKEINTRESOURCEW(MX_IDI_WINDOW_ICON), IMAGE_ICON,
                         ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED))
        ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (HANDLE big = ::LoadImageW(instance, MAKEINTRESOURCEW(MX_IDI_WINDOW_ICON), IMAGE_ICON, 0, 0,
                                  LR_DEFAULTCOLOR | LR_DEFAULTSIZE | LR_SHARED))
        ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    ::SetWindowTextW(window, Wide(t.windowTitle).c_str());
    SetItemText(window, MX_IDC_DESCRIPTION, Wide(io ? t.ioCrashDesc : t.crashDesc));
    SetItemText(window, MX_IDC_PROMPT, Wide(io ? t.pressRepairDesc : t.pleaseDescribe));
    SetItemText(window, MX_IDC_SEND, ButtonText(io ? t.repairButton : t.sendReportButton));
    SetItemText(window, IDCANCEL, ButtonText(t.cancelButton));
    SetItemText(window, MX_IDC_SORRY, Wide(t.sorryText));
    SetItemText(window, MX_IDC_PROGRESS, Wide(t.progressText));
    SetItemText(window, MX_IDC_COPY, ButtonText(t.copyButton));
    ShowItem(window, MX_IDC_USER_TEXT, !io);
    if (io)
        ShowItem(window, MX_IDC_LINK, false);
    else
        SetItemText(window, MX_IDC_LINK, LinkText(t.reportContentLink));
    if (HWND box = ::GetDlgItem(window, MX_IDC_USER_TEXT))
        ::SendMessageW(box, EM_SETLIMITTEXT, kMaxDescriptionChars, 0);
    MakeFonts(d, 0);
    if (HWND sorry = ::GetDlgItem(window, MX_IDC_SORRY); sorry != nullptr && d.boldFont.Get() != nullptr)
        ::SendMessageW(sorry, WM_SETFONT, reinterpret_cast<WPARAM>(d.boldFont.Get()), FALSE);
    if (HWND animation = ::GetDlgItem(window, MX_IDC_ANIMATION))
    {
        if (!::SendMessageW(animation, ACM_OPENW, reinterpret_cast<WPARAM>(instance),
                            reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(MX_IDA_BUSY))))
            LogLine(d.desc, MX_CRASH_DIALOG_LOG_WARNING,
                    "Crash dialog: the busy animation could not be opened");
        ::ShowWindow(animation, SW_HIDE);
    }
    ShowItem(window, MX_IDC_PROGRESS, false);
    ShowItem(window, MX_IDC_COPY, false);
    FitLayout(d);
    CheckFit(d);
    // The template centres the window at its first size; the layout may have grown it since.
    RECT frame = {};
    ::GetWindowRect(window, &frame);
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof(monitor);
    if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
    {
        const RECT& work = monitor.rcWork;
        const int x = work.left + ((work.right - work.left) - (frame.right - frame.left)) / 2;
        const int y = work.top + ((work.bottom - work.top) - (frame.bottom - frame.top)) / 2;
        ::SetWindowPos(window, nullptr, std::max<int>(x, work.left), std::max<int>(y, work.top), 0, 0,
                       SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    {
        std::lock_guard<std::mutex> lock(GNotify.lock);
        GNotify.window = window;
    }
    ::SetForegroundWindow(window);
    LogLine(d.desc, MX_CRASH_DIALOG_LOG_INFO, "Crash dialog: open");
}

void PaintBackground(Dialog& d, HDC dc)
{
    HWND w = d.window;
    RECT client = {};
    ::GetClientRect(w, &client);
    int headerBottom = 0;
    if (HWND edge = ::GetDlgItem(w, MX_IDC_HEADER_EDGE))
        headerBottom = ItemRect(w, edge).bottom;
    RECT header = {0, 0, client.right, headerBottom};
    ::FillRect(dc, &header, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    RECT body = {0, headerBottom, client.right, client.bottom};
    // GetSysColorBrush: the system owns it.
    ::FillRect(dc, &body, ::GetSysColorBrush(COLOR_BTNFACE));
    const std::wstring text = Wide(d.desc->texts.headerText);
    RECT textRect = {Scaled(d, 80), 0, client.right - 10, headerBottom};
    HGDIOBJ old = ::SelectObject(dc, d.headerFont.Get());
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &textRect,
                DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    ::SelectObject(dc, old);
    const int size = Scaled(d, 48);
    if (d.headerPicture.Get() != nullptr)
        ::DrawIconEx(dc, Scaled(d, 16), headerBottom / 2 - size / 2, d.headerPicture.Get(), size, size, 0,
                     nullptr, DI_NORMAL);
}

INT_PTR CALLBACK CrashDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dialog* d = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    switch (message)
    {
    case WM_INITDIALOG:
        d = reinterpret_cast<Dialog*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        InitDialog(*d, window);
        return TRUE;
    case WM_ERASEBKGND:
        if (d == nullptr)
            return FALSE;
        PaintBackground(*d, reinterpret_cast<HDC>(wParam));
        ::SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
        return TRUE;
    case WM_NOTIFY:
    {
        const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
        if (d != nullptr && header != nullptr && header->idFrom == MX_IDC_LINK &&
            (header->code == NM_CLICK || header->code == NM_RETURN) &&
            reinterpret_cast<const NMLINK*>(lParam)->item.iLink == 0)
            ShowContents(*d);
        return TRUE;
    }
    case WM_COMMAND:
        if (d == nullptr)
            return TRUE;
        switch (LOWORD(wParam))
        {
        case IDCANCEL:
            // Once the sender has finished, closing is no longer a cancel: nothing is left to send.
            Finish(*d, d->outcomeShown ? MX_CRASH_DIALOG_SENT : MX_CRASH_DIALOG_CANCELLED);
            break;
        case IDOK: // Enter with no default button left
        case MX_IDC_SEND:
            if (d->outcomeShown)
                Finish(*d, MX_CRASH_DIALOG_SENT);
            else if (d->desc->ioCrash)
                Repair(*d);
            else
                StartSending(*d);
            break;
        case MX_IDC_COPY:
            CopyReference(*d);
            break;
        default:
            break;
        }
        return TRUE;
    case WM_APP:
        if (d != nullptr)
            OnSenderDone(*d);
        return TRUE;
    case WM_DPICHANGED:
        // Moved to a monitor of another scale: the system scales the template's controls; the fonts
        // made here follow, and the window takes the size the system suggests.
        if (d != nullptr)
        {
            MakeFonts(*d, HIWORD(wParam));
            if (HWND sorry = ::GetDlgItem(window, MX_IDC_SORRY);
                sorry != nullptr && d->boldFont.Get() != nullptr)
                ::SendMessageW(sorry, WM_SETFONT, reinterpret_cast<WPARAM>(d->boldFont.Get()), TRUE);
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            if (suggested != nullptr)
                ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                               suggested->right - suggested->left, suggested->bottom - suggested->top,
                               SWP_NOZORDER | SWP_NOACTIVATE);
            ::InvalidateRect(window, nullptr, TRUE);
        }
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

extern "C" int MxCrashDialog_Run(const MxCrashDialogDesc* desc)
{
    if (desc == nullptr || desc->version != MX_CRASH_DIALOG_VERSION ||
        desc->size != sizeof(MxCrashDialogDesc) || desc->startSending == nullptr)
    {
        LogLine(desc != nullptr && desc->size == sizeof(MxCrashDialogDesc) ? desc : nullptr,
                MX_CRASH_DIALOG_LOG_WARNING, "The crash dialog was given an unusable description");
        return MX_CRASH_DIALOG_FAILED_TO_OPEN;
    }
    if (GOpen)
    {
        LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "A crash dialog is already open");
        return MX_CRASH_DIALOG_FAILED_TO_OPEN;
    }
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_ANIMATE_CLASS | ICC_LINK_CLASS | ICC_STANDARD_CLASSES;
    if (!::InitCommonControlsEx(&controls))
        LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "The dialog's common controls could not be registered");
    // Without a desktop to show it on (no display), there is no dialog: the caller sends at once.
    if (::GetDesktopWindow() == nullptr || ::GetSystemMetrics(SM_CXSCREEN) <= 0)
    {
        LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "Crash dialog: no display to show it on");
        return MX_CRASH_DIALOG_FAILED_TO_OPEN;
    }
    Dialog d;
    d.desc = desc;
    d.token = GNextToken++;
    {
        std::lock_guard<std::mutex> lock(GNotify.lock);
        GNotify.window = nullptr;
        GNotify.token = d.token;
        GNotify.pending = false;
    }
    GOpen = true;
    const INT_PTR result =
        ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(MX_IDD_CRASH_DIALOG), nullptr,
                          CrashDialogProc, reinterpret_cast<LPARAM>(&d));
    GOpen = false;
    {
        // A sender still running after a cancel finds no dialog to tell.
        std::lock_guard<std::mutex> lock(GNotify.lock);
        GNotify.window = nullptr;
        GNotify.token = 0;
        GNotify.pending = false;
    }
    // 0 is the dialog's own end when its sender could not start (logged there); -1 a dialog that
    // could not be made.
    if (result == MX_CRASH_DIALOG_SENT || result == MX_CRASH_DIALOG_CANCELLED ||
        result == MX_CRASH_DIALOG_REPAIR || result == MX_CRASH_DIALOG_FAILED_TO_OPEN)
        return static_cast<int>(result);
    LogLine(desc, MX_CRASH_DIALOG_LOG_WARNING, "Crash dialog could not be created (error %lu)",
            static_cast<unsigned long>(::GetLastError()));
    return MX_CRASH_DIALOG_FAILED_TO_OPEN;
}
