// Clock and local-time rules on Windows.
//
// GetTimeMs: GetSystemTimeAsFileTime, file time / 10000 - 11644473600000.
// TimeToLocalDateTime: the file time as a SYSTEMTIME (FileTimeToSystemTime), then
// SystemTimeToTzSpecificLocalTime with the zone's rules for that date.
// LocalDateTimeToTime: TzSpecificLocalTimeToSystemTime, SystemTimeToFileTime.
// Daylight saving of a reading: its offset from UTC against the zone's standard offset
// (GetTimeZoneInformation).

#include "Core/Timing/PlatformTime.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <initializer_list>

namespace Morvex
{
namespace
{
constexpr int64 kMsPerMinute = 60000;

bool ToSystemTime(int64 timeMs, SYSTEMTIME& out)
{
    // SYSTEMTIME covers 1601 to 30827; earlier times have no file time at all.
    if (timeMs < -kFileTimeEpochOffsetMs)
        return false;
    const uint64 fileTime = TimeMsToFileTime(timeMs);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(fileTime);
    ft.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    return ::FileTimeToSystemTime(&ft, &out) != FALSE;
}

bool FromSystemTime(const SYSTEMTIME& st, int64& out)
{
    FILETIME ft;
    if (!::SystemTimeToFileTime(&st, &ft))
        return false;
    out = FileTimeToTimeMs((static_cast<uint64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return true;
}

DateTime FromSystemTimeFields(const SYSTEMTIME& st)
{
    DateTime d;
    d.year = st.wYear;
    d.month = st.wMonth;
    d.day = st.wDay;
    d.dayOfWeek = st.wDayOfWeek;
    d.hour = st.wHour;
    d.minute = st.wMinute;
    d.second = st.wSecond;
    d.milliseconds = st.wMilliseconds;
    return d;
}

// The local reading of a time and its daylight-saving state; false when the rules cannot say.
bool LocalReading(int64 timeMs, DateTime& out)
{
    SYSTEMTIME utc;
    SYSTEMTIME local;
    if (!ToSystemTime(timeMs, utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return false;
    int64 localMs = 0;
    if (!FromSystemTime(local, localMs))
        return false;
    out = FromSystemTimeFields(local);
    TIME_ZONE_INFORMATION zone;
    const DWORD kind = ::GetTimeZoneInformation(&zone);
    if (kind == TIME_ZONE_ID_INVALID)
        out.daylightSaving = -1;
    else
    {
        const int64 standardOffset = -static_cast<int64>(zone.Bias + zone.StandardBias) * kMsPerMinute;
        out.daylightSaving = localMs - timeMs != standardOffset ? 1 : 0;
    }
    return true;
}

bool SameFields(const DateTime& a, const DateTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}
} // namespace

int64 GetTimeMs()
{
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    return FileTimeToTimeMs((static_cast<uint64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

DateTime TimeToLocalDateTime(int64 timeMs)
{
    DateTime local;
    if (!LocalReading(timeMs, local))
        return TimeToUtcDateTime(timeMs);
    return local;
}

int64 LocalDateTimeToTime(const DateTime& d)
{
    // Out-of-range fields carry over as in UTC: normalise them through the UTC arithmetic first.
    DateTime fields = TimeToUtcDateTime(UtcDateTimeToTime(d));
    SYSTEMTIME local{};
    SYSTEMTIME utc{};
    int64 result = 0;
    if (!ToSystemTime(UtcDateTimeToTime(d), local) ||
        !::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !FromSystemTime(utc, result))
        return UtcDateTimeToTime(d);
    if (d.daylightSaving < 0)
        return result;
    // In the hour repeated when clocks go back, the system picks one reading; the other lies one
    // daylight bias away. Take the one whose daylight-saving state was asked for.
    TIME_ZONE_INFORMATION zone;
    if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID || zone.DaylightBias == 0)
        return result;
    const int64 shift =
        static_cast<int64>(zone.DaylightBias < 0 ? -zone.DaylightBias : zone.DaylightBias) * kMsPerMinute;
    for (int64 candidate : {result, result - shift, result + shift})
    {
        DateTime reading;
        if (LocalReading(candidate, reading) && SameFields(reading, fields) &&
            reading.daylightSaving == (d.daylightSaving > 0 ? 1 : 0))
            return candidate;
    }
    return result;
}
} // namespace Morvex
