// The 57 numbered schema steps: the fixed SQL batches, the steps that change nothing, and the
// four code steps by name. A batch runs inside the transaction the runner opened.
#include "db/migrations.hpp"

namespace palisor::db::migrations {
namespace {

// Turns a step's SQL text into a function of its own with the signature the table needs. The text
// is a template argument, so it must be a named constexpr array; a string literal cannot be passed
// directly. Its length is found by counting to the terminating zero. A failing statement ends the
// batch, and the runner's rollback then undoes the statements before it as well.
template <const char* Text>
std::expected<void, SqlError> batch(sqlite3* db) {
  return exec_batch(db, Text);
}

// Steps kept in the numbering whose change was withdrawn; recorded like every other step.
std::expected<void, SqlError> nothing(sqlite3*) { return {}; }

// Creates the base tables without IF NOT EXISTS, so the step fails if one of them is already
// there. With foreign keys enforced, deleting a student removes its sessions, portrait,
// interventions, definitions and tags, while deleting a group only clears group_id. The time
// defaults apply on insert alone and no trigger refreshes updated_at, so each writer must set it.
// The method check already lists ANECDOTAL and not NARRATIVE; on a database built from this text,
// step 43 therefore finds nothing to rewrite in sessions and goes straight to
// planned_observations.
constexpr char kStep1[] = R"sql(
CREATE TABLE groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE students (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    school TEXT,
    teacher TEXT,
    grade TEXT,
    notes TEXT,
    group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
    group_order INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    archived_at TEXT
);

CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    student_name TEXT NOT NULL,
    date TEXT NOT NULL,
    method TEXT NOT NULL CHECK(method IN ('WHOLE_INTERVAL','PARTIAL_INTERVAL','FREQUENCY','ABC','ANECDOTAL','DURATION','LATENCY','MANUAL_SUMMARY')),
    behaviors TEXT NOT NULL DEFAULT '[]',
    duration INTEGER,
    interval_count INTEGER,
    data TEXT DEFAULT '[]',
    phase TEXT,
    context TEXT,
    session_notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    archived_at TEXT,
    log_entries TEXT,
    abc_entries TEXT,
    narrative_entries TEXT,
    duration_entries TEXT,
    latency_entries TEXT,
    summary_data TEXT
);

CREATE TABLE portraits (
    student_id TEXT PRIMARY KEY REFERENCES students(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE interventions (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    phase TEXT NOT NULL,
    start_date TEXT,
    end_date TEXT,
    notes TEXT,
    context TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE student_definitions (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    scope TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE student_abc_tags (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX idx_sessions_student_id ON sessions(student_id);
CREATE INDEX idx_sessions_date ON sessions(date);
CREATE INDEX idx_sessions_student_date ON sessions(student_id, date);
CREATE INDEX idx_students_group_id ON students(group_id);
CREATE INDEX idx_interventions_student_id ON interventions(student_id);
CREATE INDEX idx_student_definitions_student_id ON student_definitions(student_id);
CREATE INDEX idx_student_abc_tags_student_id ON student_abc_tags(student_id);
CREATE INDEX idx_students_archived ON students(archived_at);
CREATE INDEX idx_sessions_archived ON sessions(archived_at);
)sql";

// Existing sessions read NULL in these columns, which means the value was never written, not that
// it is empty. The rebuild in step 4 has to name all four, both in the new table and in the copy,
// or their contents would be lost.
constexpr char kStep2[] = R"sql(
ALTER TABLE sessions ADD COLUMN ai_summary TEXT;
ALTER TABLE sessions ADD COLUMN function_analysis TEXT;
ALTER TABLE sessions ADD COLUMN contextualized_analysis TEXT;
ALTER TABLE sessions ADD COLUMN session_digest TEXT;
)sql";

// This is the last column before the rebuild: 21 columns from step 1, four from step 2 and this
// one make the 26 that step 4 copies by name.
constexpr char kStep3[] = R"sql(
ALTER TABLE sessions ADD COLUMN activity_log TEXT;
)sql";

// The method check gains MOMENTARY_TIME; SQLite cannot alter a check, so the table is rebuilt.
// Nothing refers to sessions yet, so dropping the old table removes nothing elsewhere.
constexpr char kStep4[] = R"sql(
CREATE TABLE sessions_new (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    student_name TEXT NOT NULL,
    date TEXT NOT NULL,
    method TEXT NOT NULL CHECK(method IN ('WHOLE_INTERVAL','PARTIAL_INTERVAL','MOMENTARY_TIME','FREQUENCY','ABC','ANECDOTAL','DURATION','LATENCY','MANUAL_SUMMARY')),
    behaviors TEXT NOT NULL DEFAULT '[]',
    duration INTEGER,
    interval_count INTEGER,
    data TEXT DEFAULT '[]',
    phase TEXT,
    context TEXT,
    session_notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    archived_at TEXT,
    log_entries TEXT,
    abc_entries TEXT,
    narrative_entries TEXT,
    duration_entries TEXT,
    latency_entries TEXT,
    summary_data TEXT,
    ai_summary TEXT,
    function_analysis TEXT,
    contextualized_analysis TEXT,
    session_digest TEXT,
    activity_log TEXT
);

INSERT INTO sessions_new SELECT
    id, student_id, student_name, date, method, behaviors, duration, interval_count, data,
    phase, context, session_notes, created_at, updated_at, archived_at, log_entries,
    abc_entries, narrative_entries, duration_entries, latency_entries, summary_data,
    ai_summary, function_analysis, contextualized_analysis, session_digest, activity_log
FROM sessions;

DROP TABLE sessions;

ALTER TABLE sessions_new RENAME TO sessions;

CREATE INDEX idx_sessions_student_id ON sessions(student_id);
CREATE INDEX idx_sessions_date ON sessions(date);
CREATE INDEX idx_sessions_student_date ON sessions(student_id, date);
CREATE INDEX idx_sessions_archived ON sessions(archived_at);
)sql";

// Comes after the rebuild of step 4, so it is not in that step's column list. A later rebuild of
// sessions would need every column added from here on. It would also meet the reference from
// planned_observations (step 12): with foreign keys enforced, dropping sessions deletes its rows
// first, which sets completed_session_id to NULL. Step 43 avoids this by editing the stored table
// definition in place.
constexpr char kStep5[] = R"sql(
ALTER TABLE sessions ADD COLUMN hashtag_events TEXT;
)sql";

// SQLite accepts an added NOT NULL column only with a default that is not NULL, so existing
// sessions become peer_enabled = 0. peer_every_n has no default and stays NULL for them.
constexpr char kStep6[] = R"sql(
ALTER TABLE sessions ADD COLUMN peer_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN peer_every_n INTEGER;
)sql";

// SQLite adds one column per ALTER TABLE, hence four statements; the step's transaction makes them
// appear together or not at all. write_up_updated_at has no default because SQLite does not accept
// an expression such as (datetime('now')) for a column added to a table that holds rows. The
// writer supplies the time.
constexpr char kStep7[] = R"sql(
ALTER TABLE sessions ADD COLUMN write_up_draft TEXT;
ALTER TABLE sessions ADD COLUMN write_up_plain_text TEXT;
ALTER TABLE sessions ADD COLUMN write_up_template_id TEXT;
ALTER TABLE sessions ADD COLUMN write_up_updated_at TEXT;
)sql";

// There is no check on the value, so the database accepts any text, and NULL for sessions older
// than this step.
constexpr char kStep8[] = R"sql(
ALTER TABLE sessions ADD COLUMN write_up_status TEXT;
)sql";

// The references to students carry no ON DELETE action, unlike those of step 1. With foreign keys
// enforced, deleting a student fails while rows here still name it, so these must be removed
// first. Removing a session row takes its entries along. An entry repeats student_id beside
// session_id, and nothing in the schema makes the two agree, so the writer has to keep them equal.
// The times are required but have no default.
constexpr char kStep10[] = R"sql(
CREATE TABLE indirect_abc_sessions (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL,
    case_id TEXT,
    author_name TEXT NOT NULL,
    author_role TEXT NOT NULL,
    source_form TEXT NOT NULL,
    source_document TEXT,
    date_range_start TEXT,
    date_range_end TEXT,
    entered_by TEXT NOT NULL,
    entered_at TEXT NOT NULL,
    summary_triggers TEXT,
    summary_stops TEXT,
    summary_get_avoid TEXT,
    FOREIGN KEY (student_id) REFERENCES students(id)
);

CREATE INDEX idx_indirect_abc_sessions_student ON indirect_abc_sessions(student_id);

CREATE TABLE indirect_abc_entries (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    student_id TEXT NOT NULL,
    case_id TEXT,
    incident_date TEXT NOT NULL,
    incident_time TEXT,
    setting TEXT NOT NULL,
    antecedent_categories TEXT NOT NULL,
    antecedent_note TEXT,
    behavior TEXT NOT NULL,
    severity TEXT NOT NULL,
    consequence_categories TEXT NOT NULL,
    consequence_note TEXT,
    flagged_terms TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES indirect_abc_sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (student_id) REFERENCES students(id)
);

CREATE INDEX idx_indirect_abc_entries_session ON indirect_abc_entries(session_id);
CREATE INDEX idx_indirect_abc_entries_student ON indirect_abc_entries(student_id);
)sql";

// The step 56 rebuild of indirect_abc_entries has to carry behavior_ids over; behaviors sits on
// the session table, which that rebuild does not replace.
constexpr char kStep11[] = R"sql(
ALTER TABLE indirect_abc_entries ADD COLUMN behavior_ids TEXT;
ALTER TABLE indirect_abc_sessions ADD COLUMN behaviors TEXT;
)sql";

// Planned observations: method is free text here (no check), unlike sessions.
constexpr char kStep12[] = R"sql(
CREATE TABLE planned_observations (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    student_name TEXT NOT NULL,
    method TEXT NOT NULL,
    activity TEXT,
    target_minutes INTEGER,
    time_of_day TEXT,
    time_end TEXT,
    days_of_week TEXT,
    scheduled_date TEXT,
    rationale TEXT,
    sort_order INTEGER DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'planned',
    completed_session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
    calendar_event_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_planned_obs_student ON planned_observations(student_id);
CREATE INDEX idx_planned_obs_status ON planned_observations(status);
)sql";

// The column must come before the index that names it. Both indexes lead with status, so they
// serve queries that fix a status and then filter or sort by the date; a query on the date alone
// gains little from them.
constexpr char kStep13[] = R"sql(
ALTER TABLE planned_observations ADD COLUMN deadline_date TEXT;
CREATE INDEX idx_planned_obs_status_scheduled ON planned_observations(status, scheduled_date);
CREATE INDEX idx_planned_obs_status_deadline ON planned_observations(status, deadline_date);
)sql";

// Sessions from before this step hold NULL, so a reader cannot take the interval length for
// granted.
constexpr char kStep14[] = R"sql(
ALTER TABLE sessions ADD COLUMN interval_sec INTEGER;
)sql";

// The numbering jumps from 14 to 17 here because step 15 is a code step and step 16 changes
// nothing.
constexpr char kStep17[] = R"sql(
ALTER TABLE sessions ADD COLUMN ai_validation_state TEXT;
)sql";

// As with step 10, the reference to students has no ON DELETE action, so with foreign keys
// enforced a student's interviews must be deleted before the student. status is unchecked text,
// and created_at must be supplied by the writer.
constexpr char kStep18[] = R"sql(
CREATE TABLE interviews (
    id TEXT PRIMARY KEY,
    student_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    status TEXT NOT NULL,
    audio_path TEXT,
    error TEXT,
    segments TEXT,
    speaker_roles TEXT,
    evidence TEXT,
    chunk_extractions TEXT,
    prose_raw TEXT,
    document TEXT,
    FOREIGN KEY (student_id) REFERENCES students(id)
);

CREATE INDEX idx_interviews_student ON interviews(student_id);
)sql";

// Here a student's rows are deleted with the student. status_changed_at is filled on insert only,
// so code that changes status must set it in the same update; step 26 relies on it as the time of
// the return. The check allows three statuses, and since SQLite cannot widen a check by ALTER
// TABLE, a fourth one takes the rebuild of step 20.
constexpr char kStep19[] = R"sql(
CREATE TABLE checked_out_observations (
    token TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    manifest TEXT NOT NULL,
    checked_out_at TEXT NOT NULL DEFAULT (datetime('now')),
    status TEXT NOT NULL DEFAULT 'checked-out' CHECK (status IN ('checked-out', 'returned', 'revoked')),
    status_changed_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_checked_out_student ON checked_out_observations(student_id);
CREATE INDEX idx_checked_out_status ON checked_out_observations(status);
)sql";

// A checkout may now be marked lost; the status check is widened by rebuilding the table.
// Nothing refers to checked_out_observations, so dropping the old copy removes nothing elsewhere.
constexpr char kStep20[] = R"sql(
ALTER TABLE checked_out_observations RENAME TO checked_out_observations_old;

CREATE TABLE checked_out_observations (
    token TEXT PRIMARY KEY,
    student_id TEXT NOT NULL REFERENCES students(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    manifest TEXT NOT NULL,
    checked_out_at TEXT NOT NULL DEFAULT (datetime('now')),
    status TEXT NOT NULL DEFAULT 'checked-out' CHECK (status IN ('checked-out', 'returned', 'revoked', 'lost')),
    status_changed_at TEXT NOT NULL DEFAULT (datetime('now')),
    returned_manifest_sha TEXT
);

INSERT INTO checked_out_observations
    (token, student_id, label, manifest, checked_out_at, status, status_changed_at)
SELECT token, student_id, label, manifest, checked_out_at, status, status_changed_at
FROM checked_out_observations_old;

DROP TABLE checked_out_observations_old;

CREATE INDEX idx_checked_out_student ON checked_out_observations(student_id);
CREATE INDEX idx_checked_out_status ON checked_out_observations(status);
)sql";

// NULL here means only that no source was recorded, which holds for every session older than this
// step.
constexpr char kStep21[] = R"sql(
ALTER TABLE sessions ADD COLUMN source TEXT;
)sql";

// The key is the pair, so one token may be discarded several times with different manifests, while
// inserting the same pair again is a conflict the writer has to handle. There is no reference to
// checked_out_observations, so a token without a checkout row in this database is accepted, and
// the record outlives a deleted checkout.
constexpr char kStep22[] = R"sql(
CREATE TABLE discarded_bundles (
    token TEXT NOT NULL,
    manifest_sha256 TEXT NOT NULL,
    discarded_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (token, manifest_sha256)
);
)sql";

// A session_digest stored before this step has no version, so readers must expect a digest with
// NULL beside it.
constexpr char kStep23[] = R"sql(
ALTER TABLE sessions ADD COLUMN session_digest_version TEXT;
)sql";

constexpr char kStep25[] = R"sql(
ALTER TABLE sessions ADD COLUMN peer_data TEXT;
)sql";

// The order matters: the UPDATE names reviewed_at, so it can only be compiled once the first ALTER
// TABLE has run, which exec_batch ensures by preparing each statement just before running it. The
// column is new at that point and NULL in every row, so the status alone decides which rows are
// stamped.
constexpr char kStep26[] = R"sql(
ALTER TABLE checked_out_observations ADD COLUMN reviewed_at TEXT;
ALTER TABLE checked_out_observations ADD COLUMN returned_session_id TEXT;

-- A checkout returned before this step has no returned_session_id, and the unread mark is
-- cleared only through returned_session_id, so nothing could ever clear it. Those returns were
-- reviewed before the mark existed: stamp them with the time of the return so that they do not
-- show as unread for ever. Rows in any other status keep NULL.
UPDATE checked_out_observations
SET reviewed_at = status_changed_at
WHERE status = 'returned' AND reviewed_at IS NULL;
)sql";

// The column takes any text; the limit to the offered choices is not in the schema. Step 49 later
// sets other texts to NULL once, and writers have to keep to the choices after that.
constexpr char kStep27[] = R"sql(
ALTER TABLE students ADD COLUMN pronouns TEXT;
)sql";

// Every statement tolerates an existing object: where the figure tables exist, nothing changes.
constexpr char kStep29[] = R"sql(
CREATE TABLE IF NOT EXISTS figures (
    id TEXT PRIMARY KEY,
    filing_student_id TEXT NOT NULL,
    content TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_figures_filing ON figures(filing_student_id);

CREATE TABLE IF NOT EXISTS figure_participants (
    figure_id TEXT NOT NULL,
    student_id TEXT NOT NULL,
    PRIMARY KEY (figure_id, student_id)
);

CREATE INDEX IF NOT EXISTS idx_figure_participants_student ON figure_participants(student_id);
)sql";

constexpr char kStep30[] = R"sql(
ALTER TABLE sessions ADD COLUMN frequency_events TEXT;
)sql";

// These tags live on the session and are separate from the student_abc_tags rows of step 1; no
// constraint ties the two together.
constexpr char kStep31[] = R"sql(
ALTER TABLE sessions ADD COLUMN abc_tags TEXT;
)sql";

constexpr char kStep32[] = R"sql(
ALTER TABLE sessions ADD COLUMN activity_set TEXT;
)sql";

// observation_duration stands beside the duration column of step 1 and is not filled from it. An
// older session can therefore have a duration and still hold NULL here.
constexpr char kStep33[] = R"sql(
ALTER TABLE sessions ADD COLUMN session_code TEXT;
ALTER TABLE sessions ADD COLUMN observation_duration INTEGER;
)sql";

constexpr char kStep34[] = R"sql(
ALTER TABLE sessions ADD COLUMN write_up_title TEXT;
)sql";

// This text belongs to the student as a whole, whereas the write_up columns of step 7 belong to
// single sessions.
constexpr char kStep35[] = R"sql(
ALTER TABLE students ADD COLUMN fba_write_up TEXT;
)sql";

// The key allows one chosen function per student and behavior. The name is compared byte by byte,
// so "Hitting" and "hitting" are two rows, and renaming a behavior elsewhere leaves its row under
// the old name. There is no reference to students, so deleting a student does not remove these
// rows; the deleting code has to do it.
constexpr char kStep36[] = R"sql(
CREATE TABLE student_fba_claims (
    student_id TEXT NOT NULL,
    behavior_name TEXT NOT NULL,
    chosen_function TEXT NOT NULL,
    PRIMARY KEY (student_id, behavior_name)
);
)sql";

// Unlike peer_enabled in step 6, this column has neither NOT NULL nor a default, so it has a third
// state: NULL for sessions in which the choice was never recorded. Steps 38 to 40 change nothing,
// so the next batch is 41.
constexpr char kStep37[] = R"sql(
ALTER TABLE sessions ADD COLUMN prompt_each_interval INTEGER;
)sql";

// Checkouts made before this step hold NULL, so a comparison with this value needs a branch for
// them. In SQL, comparing with NULL gives NULL, which a WHERE clause treats as no match.
constexpr char kStep41[] = R"sql(
ALTER TABLE checked_out_observations ADD COLUMN issued_packet_sha TEXT;
)sql";

// Nullable without a default, so NULL (not recorded) stays distinct from 0.
constexpr char kStep42[] = R"sql(
ALTER TABLE sessions ADD COLUMN date_only INTEGER;
)sql";

// Step 43 between these batches is a code step. Interviews from before this step keep NULL in all
// three columns.
constexpr char kStep44[] = R"sql(
ALTER TABLE interviews ADD COLUMN direction TEXT;
ALTER TABLE interviews ADD COLUMN review_overrides TEXT;
ALTER TABLE interviews ADD COLUMN analysis_state TEXT;
)sql";

constexpr char kStep45[] = R"sql(
ALTER TABLE students ADD COLUMN compare_write_up TEXT;
)sql";

// A summary written before this step has no model beside it, so ai_summary can be set while this
// is NULL.
constexpr char kStep46[] = R"sql(
ALTER TABLE sessions ADD COLUMN ai_summary_model TEXT;
)sql";

constexpr char kStep47[] = R"sql(
ALTER TABLE sessions ADD COLUMN latency_stimulus TEXT;
)sql";

// Like session_digest_version, this may be NULL beside an existing digest. The ALTER TABLE works
// on the definition that step 43 may have rewritten, which is why that step also raises the schema
// cookie.
constexpr char kStep48[] = R"sql(
ALTER TABLE sessions ADD COLUMN session_digest_key TEXT;
)sql";

constexpr char kStep50[] = R"sql(
ALTER TABLE sessions ADD COLUMN pauses TEXT;
)sql";

constexpr char kStep51[] = R"sql(
ALTER TABLE sessions ADD COLUMN session_kind TEXT;
)sql";

// This is separate from the teacher column of students. Nothing copies the student's value here
// for older sessions, and nothing keeps the two in step.
constexpr char kStep52[] = R"sql(
ALTER TABLE sessions ADD COLUMN teacher TEXT;
)sql";

// NULL beside an existing ai_summary means its source was not recorded, which is different from a
// hash that no longer matches.
constexpr char kStep53[] = R"sql(
ALTER TABLE sessions ADD COLUMN ai_summary_source_hash TEXT;
)sql";

constexpr char kStep54[] = R"sql(
ALTER TABLE sessions ADD COLUMN raster_view_mode TEXT;
ALTER TABLE sessions ADD COLUMN duration_view_mode TEXT;
)sql";

// As no backfill follows, older sessions hold NULL here.
constexpr char kStep55[] = R"sql(
ALTER TABLE sessions ADD COLUMN refinement_pending TEXT;
)sql";

// severity becomes optional and setting_note is added; the table is rebuilt to drop NOT NULL.
// Nothing refers to indirect_abc_entries, so dropping the old copy removes nothing elsewhere.
constexpr char kStep56[] = R"sql(
ALTER TABLE indirect_abc_entries RENAME TO indirect_abc_entries_old;

CREATE TABLE indirect_abc_entries (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    student_id TEXT NOT NULL,
    case_id TEXT,
    incident_date TEXT NOT NULL,
    incident_time TEXT,
    setting TEXT NOT NULL,
    antecedent_categories TEXT NOT NULL,
    antecedent_note TEXT,
    behavior TEXT NOT NULL,
    severity TEXT,
    consequence_categories TEXT NOT NULL,
    consequence_note TEXT,
    flagged_terms TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    behavior_ids TEXT,
    setting_note TEXT,
    FOREIGN KEY (session_id) REFERENCES indirect_abc_sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (student_id) REFERENCES students(id)
);

INSERT INTO indirect_abc_entries
    (id, session_id, student_id, case_id, incident_date, incident_time, setting,
     antecedent_categories, antecedent_note, behavior, severity, consequence_categories,
     consequence_note, flagged_terms, created_at, updated_at, behavior_ids)
SELECT id, session_id, student_id, case_id, incident_date, incident_time, setting,
       antecedent_categories, antecedent_note, behavior, severity, consequence_categories,
       consequence_note, flagged_terms, created_at, updated_at, behavior_ids
FROM indirect_abc_entries_old;

DROP TABLE indirect_abc_entries_old;

CREATE INDEX idx_indirect_abc_entries_session ON indirect_abc_entries(session_id);
CREATE INDEX idx_indirect_abc_entries_student ON indirect_abc_entries(student_id);
)sql";

// Alters the session table only; the rebuild in step 56 replaced the entries table, whose
// reference to indirect_abc_sessions by name still holds.
constexpr char kStep57[] = R"sql(
ALTER TABLE indirect_abc_sessions ADD COLUMN form_snapshot TEXT;
ALTER TABLE indirect_abc_sessions ADD COLUMN round_status TEXT;
)sql";

}  // namespace

// The runner applies entries above the highest recorded version, in this order: a database at 55
// runs 56 and 57. A new step therefore goes at the end with a higher number; one slipped in below
// the recorded version would be skipped. Editing an old step does not reach databases that already
// recorded it. Adding a step also means raising the size here and in the header, and
// kLatestSchemaVersion. A size raised without an entry still compiles: the spare element is {0,
// nullptr}, and version 0 is skipped without notice.
const std::array<Migration, 57> MIGRATIONS = {{
    {1, batch<kStep1>},
    {2, batch<kStep2>},
    {3, batch<kStep3>},
    {4, batch<kStep4>},
    {5, batch<kStep5>},
    {6, batch<kStep6>},
    {7, batch<kStep7>},
    {8, batch<kStep8>},
    {9, nothing},
    {10, batch<kStep10>},
    {11, batch<kStep11>},
    {12, batch<kStep12>},
    {13, batch<kStep13>},
    {14, batch<kStep14>},
    {15, migrate_rooms_from_settings},
    {16, nothing},
    {17, batch<kStep17>},
    {18, batch<kStep18>},
    {19, batch<kStep19>},
    {20, batch<kStep20>},
    {21, batch<kStep21>},
    {22, batch<kStep22>},
    {23, batch<kStep23>},
    {24, nothing},
    {25, batch<kStep25>},
    {26, batch<kStep26>},
    {27, batch<kStep27>},
    {28, retire_oauth_credentials_step},
    {29, batch<kStep29>},
    {30, batch<kStep30>},
    {31, batch<kStep31>},
    {32, batch<kStep32>},
    {33, batch<kStep33>},
    {34, batch<kStep34>},
    {35, batch<kStep35>},
    {36, batch<kStep36>},
    {37, batch<kStep37>},
    {38, nothing},
    {39, nothing},
    {40, nothing},
    {41, batch<kStep41>},
    {42, batch<kStep42>},
    {43, anecdotal_method_step},
    {44, batch<kStep44>},
    {45, batch<kStep45>},
    {46, batch<kStep46>},
    {47, batch<kStep47>},
    {48, batch<kStep48>},
    {49, reset_unknown_pronouns_step},
    {50, batch<kStep50>},
    {51, batch<kStep51>},
    {52, batch<kStep52>},
    {53, batch<kStep53>},
    {54, batch<kStep54>},
    {55, batch<kStep55>},
    {56, batch<kStep56>},
    {57, batch<kStep57>},
}};

}  // namespace palisor::db::migrations
