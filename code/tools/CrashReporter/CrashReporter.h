#pragma once
// The crash reporter, phase by phase: the run's arguments and configuration (ReporterSettings.h,
// ReporterConfig.h), the report folder (ReportFolder.h), sending (ReportSender.h, with the
// decisions in ReportPolicy.h) and the dialog (ReportDialog.h). Each phase says what it takes and
// gives: the main flow reads the config and the switches (CrashReporterMain), preparation gives the
// report (PrepareReportData), the dialog shows it and may append the player's text to the
// settings' comments, and a sender is made with the settings, the report and the config.

#include "ReportDialog.h"
#include "ReportFolder.h"
#include "ReportPolicy.h"
#include "ReportSender.h"
#include "ReporterConfig.h"
#include "ReporterSettings.h"
