#pragma once
// The report folder and its files: report preparation copies the dump and the --wc matches into a
// dated folder of the run's own under the user path's store, and says which files the report holds.
// Main thread; the dialog and the sender only read what it gives.

#include "Core/IO/File.h"
#include "Core/IO/PlatformFile.h"
#include "Core/StaticString.h"
#include "Core/StrView.h"
#include "Core/Types.h"
#include "ReporterSettings.h"

#include <vector>

namespace Morvex
{

// One file of the report. Its entry name is unique within the report (a second "a.log" from another
// folder becomes "a (2).log") and names both the archive entry and the copy in the report folder.
// A file that could not be copied (full disk, unwritable or unusable folder, a name the folder
// cannot hold) is still sent, read from where it was found.
struct ReportFile
{
    ReportFile() = default;
    // A file whose copy is in the report folder under `entryName`.
    ReportFile(const FilePath& entryName) : name(entryName), copied(true) {}

    FilePath name;
    // The file the report took it from; the archive reads it when there is no copy, and only while
    // `source` still names the file that was checked (`identity`, when valid).
    FilePath source;
    FileIdentity identity;
    bool copied = false;
    // The crash's dump: sent whole, however large (every other file is cut to its last
    // reports_maxFileMB megabytes).
    bool isDump = false;
    // The dump was written for the report alone (by the crash hook's writer, or --remove-dump): its
    // source is removed once the report holds a copy, or once the report is delivered.
    bool removeSource = false;
};

// What report preparation gives: the dated report folder (empty when none could be made) and the
// report's files in copy order. Read-only once prepared; the dialog and the sender only read it.
struct Report
{
    FilePath reportFolder;
    std::vector<ReportFile> reportFiles;
    // Set when the report has a state file and this run holds its lock (see PendingReports.h):
    // the sender then keeps the state up to date.
    bool tracked = false;
};

// Report preparation: makes a report folder of this run's own (0700, "<date time>" or, when another
// run took that name, "<date time> (2)" and so on; under the user data folder when the one under
// --user-path cannot be made) and copies the dump and the --wc matches into it (0600 each). Takes
// only regular files from the patterns, and a symbolic link only when its target lies inside the
// pattern's folder (others are skipped with a Warning). Returns the number of files the report
// holds, copied or to be read from their sources: 0 only when nothing could be read.
// With a keeper, the report is never seen by another reporter without an owner or a record: each
// folder name is claimed, and the report (its files chosen, none copied) recorded under it, before
// the folder is made (see ReportKeeper).
class ReportKeeper;
// Files other than the dump are cut to config.maxFileBytes.
uint32 PrepareReportData(const CrashReporterSettings& settings, const ReporterConfig& config, Report& report,
                         ReportKeeper* keeper = nullptr);

// What keeps a report that is being made from other reporters, and from being lost if the run ends
// while it is made. Called by report preparation on its thread; not owned by it.
class ReportKeeper
{
public:
    // The files are chosen (each to be read from its source; `planned` has no folder yet), none
    // copied: enough to rebuild the report if the run ends while its folder is made or filled.
    // Called before the folder is chosen, so that Claim can record it first.
    virtual void Plan(const Report& planned) = 0;
    // Before a folder of that path is made: take what keeps other reporters from it, and record the
    // plan under it. False when another reporter holds that name, or a report of that name is
    // recorded already (preparation tries the next one).
    virtual bool Claim(const FilePath& folder) = 0;
    // A claimed folder that could not be made is let go, with what Claim recorded.
    virtual void Release() = 0;

protected:
    ~ReportKeeper() = default;
};

// Makes a report folder named `name` under `base` (created with its parents) exclusively: "<name>",
// or "<name> (n)" when that one exists or another reporter claimed it (through `keeper`, which may
// be null). Empty, with the reason in `failure`, when no folder could be made there.
FilePath MakeReportFolder(const FilePath& base, StrView name, DirCreateResult& failure, ReportKeeper* keeper);
// Hands the first `size` bytes of an open file to `sink` in pieces of at most kReportCopyChunk bytes
// through `buffer` (that large), so that a dump of any size needs only that much memory. Returns the
// number of bytes the sink took; less than `size` when the file ended early or the sink refused a
// piece (*readShort tells which, when given).
constexpr uint32 kReportCopyChunk = 1u << 20;
using ReportChunkSink = bool (*)(void* context, const char* data, uint32 length);
uint64 StreamFileContent(File& file, uint64 size, char* buffer, ReportChunkSink sink, void* context,
                         bool* readShort = nullptr);

// Copies one whole file through a 1 MiB buffer into a new file of mode 0600. False without a
// message when the source cannot be opened (*sourceOpened, when given, tells that case apart);
// false with an Error when it is too large, cannot be read whole, or the copy cannot be created
// (anything of that name exists already, a symbolic link included) or written (a partial copy is
// removed).
// With `expected`, a source that is no longer that file (its path was pointed elsewhere since it was
// checked) is left out with a Warning, as if it could not be opened.
// With a `limit` (bytes; 0: none), a larger source is copied as a line saying how much was left out
// (ReportTruncationNote) followed by its last `limit` bytes.
bool CopyReportFile(StrView source, StrView destination, bool* sourceOpened = nullptr,
                    const FileIdentity* expected = nullptr, uint64 limit = 0);

// The bytes of a report file of `size` bytes that a report carries: all of them, or, for a file
// other than the dump beyond `limit` (not 0), the line below followed by its last `limit` bytes.
uint64 ReportedFileSize(uint64 size, bool isDump, uint64 limit);
// The line that opens a file cut to its last `kept` bytes of `size`, ending with a line feed.
StaticString256_t ReportTruncationNote(uint64 size, uint64 kept);

// Removes the dump of a report that holds the dump's copy, or that was delivered (`delivered`), when
// the dump was written for the report alone (ReportFile::removeSource) and is still the file that was
// listed. Logs what it removed. Called once the report is recorded as pending (its copy then stands
// for the dump) and on delivery.
void RemoveReportedDump(const Report& report, bool delivered);

// The entry name for a file called `name` that is not taken by any of `taken`: the name itself, else
// "stem (2).ext", "stem (3).ext" and so on (the extension is what follows the last '.', when the
// name has one after its first character).
FilePath UniqueReportName(StrView name, const std::vector<ReportFile>& taken);
} // namespace Morvex
