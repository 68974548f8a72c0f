// Harness tasks, changing side: start, pause, resume, finish, abandon and the manual checkpoint,
// each in one transaction with its journal events (and checkpoint), plus the bound on agent text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "harness/checkpoints.hpp"
#include "harness/task_records.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace harness::tasks {

inline constexpr std::size_t kTitleMaxBytes = 200;
inline constexpr std::size_t kObjectiveMaxBytes = 2000;
inline constexpr std::size_t kNoteMaxBytes = 2000;
inline constexpr std::size_t kOutcomeMaxBytes = 500;
inline constexpr std::size_t kSummaryMaxBytes = 2000;
inline constexpr std::size_t kReasonMaxBytes = 2000;

// Masks secrets, then cuts a text longer than `max_bytes` to (max_bytes - 3) characters + "...".
std::string sanitize_bounded_text(std::string_view text, std::size_t max_bytes);

Result<TaskRecord> start_task(sqlite3* db, const std::string& workspace, const std::string& title,
                              const std::string& objective, const TaskProvenance& started_by, const Roots& roots,
                              bool journal_degraded, const util::Clock& clock = util::default_clock());

Result<TaskRecord> pause_task(sqlite3* db, const std::string& task_id, const std::optional<std::string>& note,
                              const Roots& roots, const util::Clock& clock = util::default_clock());

Result<TaskRecord> resume_task(sqlite3* db, const std::string& task_id, const Roots& roots,
                               const util::Clock& clock = util::default_clock());

Result<TaskRecord> finish_task(sqlite3* db, const std::string& task_id, const std::optional<std::string>& outcome,
                               const std::optional<std::string>& summary, const Roots& roots, bool journal_degraded,
                               const util::Clock& clock = util::default_clock());

Result<TaskRecord> abandon_task(sqlite3* db, const std::string& task_id, const std::optional<std::string>& reason,
                                const Roots& roots, bool journal_degraded,
                                const util::Clock& clock = util::default_clock());

// A manual checkpoint of an open task of the named workspace (id or root).
Result<checkpoints::CheckpointRecord> create_checkpoint(sqlite3* db, const std::string& workspace,
                                                        const std::string& task_id,
                                                        const std::optional<std::string>& note, const Roots& roots,
                                                        bool journal_degraded,
                                                        const util::Clock& clock = util::default_clock());

}  // namespace harness::tasks
