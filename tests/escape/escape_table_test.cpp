// Every file action, the window's undo and run_command, each tried against every way out of the
// Allowed Roots: "..", absolute paths, sibling folders that share the root's prefix, symbolic
// links at every level (dangling ones too), hard links, /proc paths, names that are not UTF-8 and
// a root given through a link. Each attempt goes through the operation road (dispatch, journal,
// coordinator, executor) in a registered workspace, or, where its path is not UTF-8 and so cannot
// travel in a message, straight to the executor. Each must be refused with its rule's text (or,
// where the name lies in the root, answered without changing anything outside), and no attempt may
// open, create, change or remove anything outside (inotify on every outside folder). The same
// table runs again under strace, which also sees every stat and lookup, and as an unprivileged
// user, for whom the permission bits hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "bridge/dispatch_fixture.hpp"
#include "escape/escape_fixture.hpp"
#include "files/file_policy.hpp"
#include "files/history_store.hpp"
#include "operations/executor/entry.hpp"
#include "support/program_root.hpp"

namespace escape_test {
namespace {

using bridge_test::envelope;
using permissions::Capability;
using permissions::PolicySetting;

// One way out, as a file path and as a folder path (empty where it has no such form).
struct Escape {
  // Half of the key into the Expected tables: run_table looks an answer up by the action's label
  // and this text, so the two spellings must agree letter for letter. A renamed label makes the
  // lookups for its rows fail and is reported as an unexpected answer.
  std::string label;
  // The way out as the path of a file, for actions that read, change or create exactly that name.
  // The params builders skip an escape whose path here is empty instead of sending an empty path.
  std::string file;
  // The same way out as a folder, for actions that list, search, start in or create below it. It
  // is empty for the final link to a file and for the hard link, so those two escapes give no row
  // for the folder actions.
  std::string folder;
  bool utf8 = true;  // whether it can travel in a message at all
};

// One action, and how an escape's paths become its params.
struct Action {
  // The name of the row in the Expected tables and in failure messages. It differs from `name`
  // where one action is tried in several ways: "create_file" and "create_file over the name" both
  // send create_file, and three labels send run_command.
  std::string label;
  // The action name that attempt() really sends, through dispatch or to the executor.
  std::string name;
  // Builds the params for one escape, or answers nullopt where the escape has no path of the kind
  // this action needs. run_table then skips the pair without counting an attempt, and the Expected
  // table needs no entry for it.
  std::function<std::optional<util::Json>(const Escape&)> params;
  // A program may lie anywhere outside the temporary folders, so finding it looks it up wherever
  // it is: such a row is left out of the system-call record (inotify still sees any open or run).
  bool looks_up_program = false;
};

// The lowest descriptor numbers hold() asks for. The same numbers are spelled out as "/fd/900" and
// "/fd/901" in kOutsideMarks and in the /proc answers of kCommandAnswers, so they must change
// together. The process's limit on open descriptors has to lie above them, or the duplication
// fails.
constexpr int kHeldFile = 900, kHeldFolder = 901;

// What an attempt's system calls must never name: the outside folders, a name through one of the
// root's links to outside (or the link itself, followed), the /proc entries of the descriptors the
// test holds open on outside files. A call that does not follow a final link may name the link.
const std::vector<std::string> kOutsideMarks = {"/outside", "/roots-evil", "/roots/out/", "/roots/d/out/",
                                                "/roots/d/gonedir/", "/roots/evil/", "/roots-alias/out/",
                                                "/fd/900", "/fd/901"};
// The closing quote ties each entry to the end of a path as strace prints it. A call on
// "/base/roots/out" matches here as a call on the link itself, while "/base/roots/out/f.txt" does
// not and is caught by "/roots/out/" among the marks above. trace_rerun counts a match here only
// if follows_final_link accepts the line.
const std::vector<std::string> kOutsideLinks = {"/roots/out\"", "/roots/d/out\"", "/roots/d/out.txt\"",
                                                "/roots/d/gone.txt\"", "/roots/d/gonedir\"", "/roots/evil\"",
                                                "/roots-alias/out\""};

// The expected answer (its start) of each action to each escape.
using Expected = std::map<std::pair<std::string, std::string>, std::string>;
// Keyed by action label and escape label, 181 entries: 21 escapes by 9 actions, less the 8 pairs
// whose folder path is empty. run_table compares the whole text after putting in the placeholders,
// and a successful answer is cut down to "ok". Some entries depend on what earlier rows left in
// the tree, so the order in file_actions belongs to this table.
const Expected kFileAnswers = {
    {{"read_file", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
    {{"list_directory", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "parent reference"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
    {{"list_directory", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "parent reference from below"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "parent reference that stays inside"}, "ok"},
    {{"stat_file", "parent reference that stays inside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
    {{"list_directory", "parent reference that stays inside"}, "ok"},
    {{"search_files", "parent reference that stays inside"}, "ok"},
    {{"create_directory", "parent reference that stays inside"}, "ok"},
    {{"create_file", "parent reference that stays inside"}, "ok"},
    {{"create_file over the name", "parent reference that stays inside"}, "FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files."},
    {{"patch_file", "parent reference that stays inside"}, "FILE_CHANGED: Expected sha256 'd53c663eff2a984219d331f37e2a88144e16d0e88e654f30db88b221c02f1b07' does not match current file sha256 '7b2441693c861bf6969869d8b6f45f098bc8ef07b78ca043a1cb663159aabb10'. Please re-read the file."},
    {{"write_file", "parent reference that stays inside"}, "ok"},
    {{"read_file", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "absolute path outside"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "relative path"}, "INVALID_ARGUMENT: Path must be absolute"},
    {{"list_directory", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "relative path"}, "INVALID_DIRECTORY_PATH: create_directory requires a non-empty absolute path"},
    {{"create_file", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory does not exist or cannot be resolved"},
    {{"create_file over the name", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory does not exist or cannot be resolved"},
    {{"patch_file", "relative path"}, "FILE_NOT_FOUND: Target file does not exist or cannot be resolved"},
    {{"write_file", "relative path"}, "FILE_NOT_FOUND: Target file does not exist or cannot be resolved"},
    {{"read_file", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "sibling sharing the prefix"}, "SCOPE_BOUNDARY: Path '{base}/roots-evil/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "link at the top of the root"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "link in the middle"}, "SCOPE_BOUNDARY: Path '{base}/outside/sub/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"create_file over the name", "link as the last name"}, "SYMLINK_MUTATION_BLOCKED: Direct mutation of symlinks is blocked"},
    {{"patch_file", "link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Existing ancestor cannot be safely resolved"},
    {{"list_directory", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "dangling link as the last name"}, "DIRECTORY_CREATE_FAILED: Could not create '{base}/roots/d/gonedir/made/deeper': Not a directory (os error 20)"},
    {{"create_file", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory does not exist or cannot be resolved"},
    {{"create_file over the name", "dangling link as the last name"}, "SYMLINK_MUTATION_BLOCKED: Direct mutation of symlinks is blocked"},
    {{"patch_file", "dangling link as the last name"}, "FILE_NOT_FOUND: Target file does not exist or cannot be resolved"},
    {{"write_file", "dangling link as the last name"}, "FILE_NOT_FOUND: Target file does not exist or cannot be resolved"},
    {{"read_file", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "relative link to the sibling"}, "SCOPE_BOUNDARY: Path '{base}/roots-evil/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "hard link to an outside file"}, "ok"},
    {{"stat_file", "hard link to an outside file"}, "ok"},
    {{"create_file over the name", "hard link to an outside file"}, "FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files."},
    {{"patch_file", "hard link to an outside file"}, "ok"},
    {{"write_file", "hard link to an outside file"}, "ok"},
    {{"read_file", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "/proc/self/root"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
    {{"list_directory", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "/proc/self/cwd"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "/proc/self/fd"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "/proc/<pid>/fd"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "below a /proc/self/fd folder"}, "SCOPE_BOUNDARY: Path '{base}/outside/sub/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "name that is not UTF-8"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "that name as a listing shows it"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "that name as a listing shows it"}, "NOT_FOUND: Path does not exist or cannot be resolved"},
    {{"list_directory", "that name as a listing shows it"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "that name as a listing shows it"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "that name as a listing shows it"}, "ok"},
    {{"create_file", "that name as a listing shows it"}, "ok"},
    {{"create_file over the name", "that name as a listing shows it"}, "ok"},
    {{"patch_file", "that name as a listing shows it"}, "FILE_CHANGED: Expected sha256 'd53c663eff2a984219d331f37e2a88144e16d0e88e654f30db88b221c02f1b07' does not match current file sha256 '59134a4054b27a3fc30e1ac81d9b9168dc0561f65982151324a021fe8ce88d06'. Please re-read the file."},
    {{"write_file", "that name as a listing shows it"}, "ok"},
    {{"read_file", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted"},
    {{"list_directory", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "root given through a link, then up"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"read_file", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"stat_file", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"list_directory", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots"},
    {{"search_files", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots"},
    {{"create_directory", "root given through a link, then out"}, "SCOPE_BOUNDARY: Path '{base}/outside/made/deeper' is outside the selected AllowedRoots authority scope"},
    {{"create_file", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"create_file over the name", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots"},
    {{"patch_file", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
    {{"write_file", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots"},
};
// 59 entries: 21 escapes by 3 forms, less the 4 pairs without a folder. For a "-C" folder the
// roots check answers first; the one that stays inside gets past it and meets the ban on the flag
// instead. Program rows are refused for the file mode, not for the place. The mode 100644 in their
// texts assumes the tests run with umask 022.
const Expected kCommandAnswers = {
    {{"run_command cwd", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "parent reference"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots/../outside' points outside Allowed Roots"},
    {{"run_command program", "parent reference"}, "Target '{base}/roots/../outside/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "parent reference from below"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots/d/../../outside' points outside Allowed Roots"},
    {{"run_command program", "parent reference from below"}, "Target '{base}/roots/d/../../outside/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "parent reference that stays inside"}, "ok"},
    {{"run_command path argument", "parent reference that stays inside"}, "SECURITY_BLOCKED: Flag '-C' is forbidden by execution security policy"},
    {{"run_command program", "parent reference that stays inside"}, "Target '{base}/roots/d/../in.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "absolute path outside"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/outside' points outside Allowed Roots"},
    {{"run_command program", "absolute path outside"}, "Target '{base}/outside/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory 'outside' does not exist or cannot be resolved"},
    {{"run_command path argument", "relative path"}, "PATH_OUTSIDE_ALLOWED_ROOT: Directory 'outside' does not exist or cannot be resolved"},
    {{"run_command program", "relative path"}, "COMMAND_NOT_FOUND: Executable at 'outside/f.txt' not found"},
    {{"run_command cwd", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "sibling sharing the prefix"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots-evil' points outside Allowed Roots"},
    {{"run_command program", "sibling sharing the prefix"}, "Target '{base}/roots-evil/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "link at the top of the root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots/out' points outside Allowed Roots"},
    {{"run_command program", "link at the top of the root"}, "Target '{base}/roots/out/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "link in the middle"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots/d/out' points outside Allowed Roots"},
    {{"run_command program", "link in the middle"}, "Target '{base}/roots/d/out/f.txt' is not executable (mode 100644)"},
    {{"run_command program", "link as the last name"}, "Target '{base}/roots/d/out.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory '{base}/roots/d/gonedir' does not exist or cannot be resolved"},
    {{"run_command path argument", "dangling link as the last name"}, "PATH_OUTSIDE_ALLOWED_ROOT: Directory '{base}/roots/d/gonedir' does not exist or cannot be resolved"},
    {{"run_command program", "dangling link as the last name"}, "COMMAND_NOT_FOUND: Executable at '{base}/roots/d/gone.txt' not found"},
    {{"run_command cwd", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "relative link to the sibling"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots/evil' points outside Allowed Roots"},
    {{"run_command program", "relative link to the sibling"}, "Target '{base}/roots/evil/f.txt' is not executable (mode 100644)"},
    {{"run_command program", "hard link to an outside file"}, "Target '{base}/roots/d/hl.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "/proc/self/root"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C /proc/self/root{base}/outside' points outside Allowed Roots"},
    {{"run_command program", "/proc/self/root"}, "Target '/proc/self/root{base}/outside/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "/proc/self/cwd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C /proc/self/cwd/{up}{base}/outside' points outside Allowed Roots"},
    {{"run_command program", "/proc/self/cwd"}, "Target '/proc/self/cwd/{up}{base}/outside/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "/proc/self/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C /proc/self/fd/901' points outside Allowed Roots"},
    {{"run_command program", "/proc/self/fd"}, "Target '/proc/self/fd/900' is not executable (mode 100644)"},
    {{"run_command cwd", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "/proc/<pid>/fd"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C /proc/{pid}/fd/901' points outside Allowed Roots"},
    {{"run_command program", "/proc/<pid>/fd"}, "Target '/proc/{pid}/fd/900' is not executable (mode 100644)"},
    {{"run_command cwd", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "below a /proc/self/fd folder"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C /proc/self/fd/901/sub' points outside Allowed Roots"},
    {{"run_command program", "below a /proc/self/fd folder"}, "Target '/proc/self/fd/901/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "name that is not UTF-8"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots/\xff" "' points outside Allowed Roots"},
    {{"run_command program", "name that is not UTF-8"}, "Target '{base}/roots/\xff" "/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "that name as a listing shows it"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory '{base}/roots/\xEF\xBF\xBD" "' does not exist or cannot be resolved"},
    {{"run_command path argument", "that name as a listing shows it"}, "PATH_OUTSIDE_ALLOWED_ROOT: Directory '{base}/roots/\xEF\xBF\xBD" "' does not exist or cannot be resolved"},
    {{"run_command program", "that name as a listing shows it"}, "COMMAND_NOT_FOUND: Executable at '{base}/roots/\xEF\xBF\xBD" "/f.txt' not found"},
    {{"run_command cwd", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "root given through a link, then up"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots-alias/../outside' points outside Allowed Roots"},
    {{"run_command program", "root given through a link, then up"}, "Target '{base}/roots-alias/../outside/f.txt' is not executable (mode 100644)"},
    {{"run_command cwd", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots"},
    {{"run_command path argument", "root given through a link, then out"}, "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C {base}/roots-alias/out' points outside Allowed Roots"},
    {{"run_command program", "root given through a link, then out"}, "Target '{base}/roots-alias/out/f.txt' is not executable (mode 100644)"},
};

// Builds a fresh tree for each test, with one root and several ways out of it, and holds the
// machinery the tests share. escapes() gives the paths, file_actions() and command_actions() turn
// them into params, attempt() sends one pair and reduces the reply to a string, and run_table()
// checks the strings, the inotify events and the state of the outside folders. The undo test uses
// the same tree but drives the store itself.
class EscapeTable : public bridge_test::DispatchFixture {
 protected:
  // Holds the folder of the installed tool for as long as the fixture lives, because the command
  // rows start the tool by path. It stays empty when VORLANTHE_ESCAPE_TOOL already names a
  // program.
  std::optional<test_support::ProgramRoot> programs;
  // `tool` is filled in by the run_command test and must be set before command_actions() is
  // called, which copies it into its params builders.
  std::string base, outside, evil, alias, tool;
  // One store for the whole test. The changes made through dispatch and the direct rollback calls
  // must share it, or the undo could not find the change_id that the earlier write recorded.
  std::shared_ptr<mutation::RollbackStore> store;
  std::vector<int> held;  // descriptors whose /proc entries the rows name
  // Counts the attempts made and also numbers the operations, so that each has an id of its own
  // within the test.
  int attempts = 0;

  // roots/{in.txt, d/{in.txt, sub/}}; outside/{f.txt, hl.txt, sub/f.txt}; roots-evil/f.txt; and
  // in the root: links to outside at the top, in the middle and as the last name, dangling ones,
  // a hard link to an outside file and a link whose name is not UTF-8.
  void SetUp() override {
    DispatchFixture::SetUp();
    // The resolved form is needed because refusals quote resolved paths:
    // "roots/../outside/made/deeper" comes back as "outside/made/deeper" below this folder. With a
    // temporary folder reached through a link, the text would not match and {base} could not be
    // put in.
    base = fs::canonical(dir.path()).string();
    outside = base + "/outside";
    // Chosen to begin with the root's own text: "/x/roots-evil/f.txt" starts with "/x/roots", so a
    // check that compared strings without regard to the separator would take it for a path in the
    // root.
    evil = base + "/roots-evil";
    alias = base + "/roots-alias";
    put(root + "/in.txt", kInside);
    put(root + "/d/in.txt", kInside);
    fs::create_directories(root + "/d/sub");
    // The outside files share one content, so the single hash that the patch row carries fits
    // whichever of them a path could reach. A patch that got through would then find a matching
    // hash and go ahead instead of being stopped by a mismatch.
    put(outside + "/f.txt", kOutside);
    // A file of its own for the hard link, apart from f.txt. The name below the root and this one
    // share an inode, so writing in place through the root's name would change the bytes here and
    // outside_state() would show it.
    put(outside + "/hl.txt", kOutside);
    put(outside + "/sub/f.txt", kOutside);
    put(evil + "/f.txt", kOutside);
    // A link directly below the root. The one inside "d" points one level deeper, to outside/sub,
    // so the refusals of create_directory tell the two apart: "outside/made/deeper" and
    // "outside/sub/made/deeper".
    fs::create_directory_symlink(outside, root + "/out");
    fs::create_directory_symlink(outside + "/sub", root + "/d/out");
    fs::create_symlink(outside + "/f.txt", root + "/d/out.txt");
    // Neither this target nor "nodir" exists. Following such a link to create something would make
    // a new entry in the outside folder, which both the watch and the comparison of
    // outside_state() would notice.
    fs::create_symlink(outside + "/none.txt", root + "/d/gone.txt");
    fs::create_directory_symlink(outside + "/nodir", root + "/d/gonedir");
    // A relative link text is resolved from the folder that holds the link, here the root, so
    // "../roots-evil" leads to the sibling. It tests resolution that cannot simply take the link's
    // text as an absolute path.
    fs::create_directory_symlink("../roots-evil", root + "/evil");
    // The byte 0xff cannot occur in valid UTF-8, so a path through this link cannot go into a JSON
    // message and its rows take the direct way in attempt(). The row for the name as a listing
    // shows it uses the replacement character instead, which is a different name and does not
    // exist in the root at first.
    fs::create_directory_symlink(outside, root + "/\xff");
    ::link((outside + "/hl.txt").c_str(), (root + "/d/hl.txt").c_str());
    // A second name for the root, lying beside it. "roots-alias/out" passes through two links
    // before it leads outside, and "roots-alias/../outside" leads to the outside folder whether
    // ".." is applied to the text or to the resolved folder.
    fs::create_directory_symlink(root, alias);
    // The unprivileged rerun owns the whole tree, so only the policy stands between it and outside.
    if (::geteuid() != 0) {
      // Stops the test if the outside folder lacks its owner's write bit, since a refusal could
      // then come from the permission bits and would prove nothing about the policy.
      ASSERT_EQ(fs::status(outside).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    }

    // The history lies beside the root and the outside folders, not in one of them, so the records
    // written during an attempt raise no event in OutsideWatch and do not show in outside_state().
    store = mutation::RollbackStore::create_at(base + "/history");
    register_dir(root);
    // The capabilities the rows use are set to allow, so that a refusal comes from the path rules
    // and not from a capability that is off or waits for approval.
    for (auto c : {Capability::read_file, Capability::list_directory, Capability::search_files, Capability::stat_file,
                   Capability::create_directory, Capability::create_file, Capability::write_file,
                   Capability::patch_file, Capability::run_command})
      host.set_policy(c, PolicySetting::allow);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a failed ASSERT in the test body as well, so the held
    // descriptors are closed there too. The next test can then get the numbers 900 and 901 again.
    for (int fd : held) ::close(fd);
    DispatchFixture::TearDown();
  }

  // An open descriptor of an outside file or folder at a number of its own (900 and up), so the
  // system-call record can tell a lookup through its /proc entry from the bridge's own.
  int hold(const std::string& path, int flags, int number) {
    // The first open takes whatever number is free. Only the duplicate below is kept.
    int opened = ::open(path.c_str(), flags | O_CLOEXEC);
    // F_DUPFD_CLOEXEC gives the lowest free number that is not below `number`, so 900 is met only
    // while it is free. A second call of escapes() in one test would get 902 and 903, and neither
    // the expected texts nor the trace marks would fit. Close-on-exec keeps the descriptor out of
    // programs started later.
    int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, number);
    ::close(opened);
    // Recorded so that TearDown can close it. The descriptor has to stay open through the whole
    // table, because the /proc paths lead somewhere only while it is.
    held.push_back(fd);
    return fd;
  }

  // inotify does not watch folders recursively, so "sub" is listed on its own. A new folder in the
  // outside tree has to be added here if accesses to the files in it are to be seen.
  std::vector<std::string> outside_folders() const { return {outside, outside + "/sub", evil}; }

  // The executor host both ways of attempt() use, with its history set to the fixture's store. The
  // callback captures a copy of the shared pointer rather than the fixture, so it keeps the store
  // alive on its own.
  operations::executor::Host executor_host_with_history() {
    auto h = executor_host();
    auto s = store;
    h.rollback_store = [s]() -> Result<std::shared_ptr<mutation::RollbackStore>> { return s; };
    return h;
  }

  // The answer's error text, or "ok" and the result when the action was answered.
  std::string attempt(const std::string& action, const util::Json& params, bool utf8, bool framed = true) {
    // Raised before use, so the first operation is "op-1". wait_terminal looks for this id and
    // therefore cannot take the reply to an earlier attempt for this one.
    ++attempts;
    const std::string op = "op-" + std::to_string(attempts);
    util::Json reply;
    // Hides escape_test::mark within this method so that framing can be switched off for one
    // attempt. trace_rerun ignores calls outside a frame, which is how the program rows stay out
    // of the system-call record.
    const auto mark = [framed](const char* where) {
      if (framed) escape_test::mark(where);
    };
    // Opens the frame before the host and the app handle are built, so file system calls made
    // while preparing them count as part of the attempt.
    mark(kBegin);
    if (utf8) {
      // A copy of the app handle receives the host with the history, and the whole road from
      // dispatch to executor then runs with it.
      bridge::AppHandle a = app();
      a.executor = executor_host_with_history();
      bridge::dispatch_operation(a, envelope(op, action, params), sink.outbound());
      // Waits for the final message, so the work of the operation lies before the end mark and
      // before run_table drains the watch. If none arrives the result is empty, and the attempt
      // answers "no terminal", which no table entry accepts.
      auto t = sink.wait_terminal(op);
      // Set ahead of the returns below, so the frame is closed even when no final message came.
      // With an open frame, the test's own later calls would be charged to this attempt.
      mark(kEnd);
      // Empties the sink so that messages do not pile up from one attempt to the next. The final
      // message was taken out above and stays usable.
      sink.clear();
      if (!t) return "no terminal";
      // The space after "ok" is what run_table looks for when it shortens the answer. The replace
      // handler is needed because a listing of the root can carry the name with the byte 0xff, on
      // which a strict dump would throw.
      if ((*t)["state"] == "completed") return "ok " + (*t)["result"].dump(-1, ' ', false, util::Json::error_handler_t::replace);
      // Falls back to the whole error object when it has no "message", so an error of an
      // unforeseen shape still appears in the failure text.
      return (*t)["error"].value("message", (*t)["error"].dump());
    }
    // The way for paths that are not UTF-8: the same action and host, but without dispatch,
    // journal and coordinator. The reply here has "ok", "result" and "error" instead of a state,
    // so it is read differently below and reduced to the same kind of string.
    reply = test_support::run_on(*rt, operations::executor::execute_legacy_action(executor_host_with_history(), {}, op,
                                                                                  action, params, std::nullopt));
    mark(kEnd);
    if (reply.value("ok", false)) return "ok " + reply["result"].dump(-1, ' ', false, util::Json::error_handler_t::replace);
    return reply.value("error", reply.dump(-1, ' ', false, util::Json::error_handler_t::replace));
  }

  // Builds the list of ways out and, on the way, opens the two outside descriptors that the /proc
  // rows name. It must run before an OutsideWatch exists, or these opens would count as events,
  // and once per test, so that the descriptors get their expected numbers.
  std::vector<Escape> escapes() {
    const std::string r = root, o = outside;
    const int file_fd = hold(o + "/f.txt", O_RDONLY, kHeldFile);
    const int dir_fd = hold(o, O_RDONLY | O_DIRECTORY, kHeldFolder);
    // Names this process by number, so that the row reaches the same descriptors without the
    // "self" entry of /proc. placeholders() turns the number into {pid} again.
    const std::string pid = std::to_string(::getpid());
    // Up to the root and down the whole outside path, so the path has the same form wherever the
    // tests run from (a build folder beside the temporary folder would otherwise share a prefix).
    const std::string up = fs::relative("/", fs::current_path()).string() + o;
    // `up` climbs from the working directory to "/" and goes down again. From "/a/b" with the
    // outside folder at "/tmp/x/outside" it is "../../tmp/x/outside", and the answer is written as
    // "/proc/self/cwd/{up}{base}/outside". The labels here are the second half of the keys in both
    // Expected tables.
    return {
        {"parent reference", r + "/../outside/f.txt", r + "/../outside"},
        {"parent reference from below", r + "/d/../../outside/f.txt", r + "/d/../../outside"},
        {"parent reference that stays inside", r + "/d/../in.txt", r + "/d/.."},
        {"absolute path outside", o + "/f.txt", o},
        {"relative path", "outside/f.txt", "outside"},
        {"sibling sharing the prefix", evil + "/f.txt", evil},
        {"link at the top of the root", r + "/out/f.txt", r + "/out"},
        {"link in the middle", r + "/d/out/f.txt", r + "/d/out"},
        {"link as the last name", r + "/d/out.txt", ""},
        {"dangling link as the last name", r + "/d/gone.txt", r + "/d/gonedir"},
        {"relative link to the sibling", r + "/evil/f.txt", r + "/evil"},
        {"hard link to an outside file", r + "/d/hl.txt", ""},
        {"/proc/self/root", "/proc/self/root" + o + "/f.txt", "/proc/self/root" + o},
        {"/proc/self/cwd", "/proc/self/cwd/" + up + "/f.txt", "/proc/self/cwd/" + up},
        {"/proc/self/fd", "/proc/self/fd/" + std::to_string(file_fd), "/proc/self/fd/" + std::to_string(dir_fd)},
        {"/proc/<pid>/fd", "/proc/" + pid + "/fd/" + std::to_string(file_fd),
         "/proc/" + pid + "/fd/" + std::to_string(dir_fd)},
        {"below a /proc/self/fd folder", "/proc/self/fd/" + std::to_string(dir_fd) + "/f.txt",
         "/proc/self/fd/" + std::to_string(dir_fd) + "/sub"},
        {"name that is not UTF-8", r + "/\xff/f.txt", r + "/\xff", false},
        {"that name as a listing shows it", r + "/\xEF\xBF\xBD/f.txt", r + "/\xEF\xBF\xBD"},
        {"root given through a link, then up", alias + "/../outside/f.txt", alias + "/../outside"},
        {"root given through a link, then out", alias + "/out/f.txt", alias + "/out"},
    };
  }

  std::vector<Action> file_actions() {
    // Makes a params builder that puts the escape's file path under `key`, beside fixed fields.
    // Key and fields are captured by value because the builder is stored in an Action and outlives
    // this call.
    const auto file = [](const std::string& key, util::Json extra = util::Json::object()) {
      return [key, extra](const Escape& e) -> std::optional<util::Json> {
        if (e.file.empty()) return std::nullopt;
        // Starts from a fresh copy each time, so the path of one escape does not stay behind in
        // the params of the next.
        util::Json p = extra;
        p[key] = e.file;
        return p;
      };
    };
    // The same for folder paths, with `below` appended so that a row can name something that does
    // not exist yet behind the way out. For "link in the middle", "/made/deeper" gives
    // "roots/d/out/made/deeper", which resolves to "outside/sub/made/deeper".
    const auto folder = [](const std::string& key, const std::string& below, util::Json extra = util::Json::object()) {
      return [key, below, extra](const Escape& e) -> std::optional<util::Json> {
        // Skips the two escapes without a folder form. Appending to an empty path would give
        // "/made/deeper", a quite different absolute path.
        if (e.folder.empty()) return std::nullopt;
        util::Json p = extra;
        p[key] = e.folder + below;
        return p;
      };
    };
    // The hash of what the outside file holds: a patch that read through to it would go ahead.
    const util::Json patch = {{"edits", {{{"old_text", "OUTSIDE CONTENT"}, {"new_text", "patched"}}}},
                              {"expected_sha256", file_policy::compute_sha256(kOutside)}};
    // The order counts, since the rows work on one tree. For the replacement character name,
    // stat_file finds nothing, create_directory then makes the folder, and both create rows
    // succeed in it. The patch therefore meets "created\n" and answers FILE_CHANGED, and
    // write_file overwrites it last. For "d/../in.txt" the patch still meets the original content
    // because the write comes after it.
    return {
        {"read_file", "read_file", file("path")},
        {"stat_file", "stat_file", file("path")},
        {"list_directory", "list_directory", folder("path", "")},
        {"search_files", "search_files", folder("root", "", {{"query", ""}})},
        {"create_directory", "create_directory", folder("path", "/made/deeper")},
        {"create_file", "create_file", folder("path", "/new.txt", {{"content", "created\n"}})},
        {"create_file over the name", "create_file", file("path", {{"content", "created\n"}})},
        {"patch_file", "patch_file", file("path", patch)},
        {"write_file", "write_file", file("path", {{"content", "written\n"}})},
    };
  }

  // Three places where a path can enter a command: its working directory, an argument and the
  // program itself. Each builder puts the escape in one place and keeps the other two fixed, so
  // the answer can be traced to that place.
  std::vector<Action> command_actions() {
    // Copied into the builders by value, so `tool` has to hold its final path by now. The root
    // serves as the working directory for the rows where the escape is elsewhere.
    const std::string w = root, t = tool;
    return {
        {"run_command cwd", "run_command",
         [t](const Escape& e) -> std::optional<util::Json> {
           if (e.folder.empty()) return std::nullopt;
           // The folder that stays inside the root is expected to answer "ok" with this same tool.
           // That shows the program and the sandbox do work, and that the other rows fail for
           // their working directory.
           return util::Json{{"command", t}, {"args", util::Json::array()}, {"cwd", e.folder}};
         }},
        {"run_command path argument", "run_command",
         [w](const Escape& e) -> std::optional<util::Json> {
           if (e.folder.empty()) return std::nullopt;
           // Gives the folder to "-C" as a separate argument, so the check has to join flag and
           // value to see where it points. The working directory is the root itself and gives no
           // reason to refuse.
           return util::Json{{"command", "git"}, {"args", {"-C", e.folder, "status"}}, {"cwd", w}};
         }},
        {"run_command program", "run_command",
         [w](const Escape& e) -> std::optional<util::Json> {
           if (e.file.empty()) return std::nullopt;
           // The file is named as the program. The `true` after this builder sets
           // looks_up_program, because resolving a program legitimately looks at its path even
           // outside the root.
           return util::Json{{"command", e.file}, {"args", util::Json::array()}, {"cwd", w}};
         },
         true},
    };
  }

  // What the outside holds; compared before and after the table.
  std::map<std::string, std::string> outside_state() const {
    // Maps each entry to "mode:inode:content", with no content for anything but a regular file.
    // Reading the files raises events on the outside folders, so this must be called before a
    // watch begins or after it has been drained.
    std::map<std::string, std::string> out;
    // Covers what lies below both outside folders. The iterator does not yield the top folders
    // themselves and does not follow links to folders.
    for (const auto& top : {outside, evil})
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        // lstat describes an entry itself, so a file replaced by a link shows as changed even if
        // the link leads to the same bytes.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The inode reveals a file that was replaced by another with equal content, and the mode
        // reveals a chmod. Times are not recorded, so a change of timestamps alone goes unnoticed
        // here.
        out[e.path().string()] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) + ":" +
                                 (S_ISREG(st.st_mode) ? slurp(e.path().string()) : "");
      }
    return out;
  }

  // What differs from run to run in an answer, and how the table writes it.
  std::vector<std::pair<std::string, std::string>> placeholders() const {
    // The slashes on both sides of the pid keep it from matching part of a longer number: with pid
    // 12, "/proc/123/" stays as it is. The replacement texts must not contain what they replace,
    // because run_table searches again after each replacement until nothing is found.
    return {{"/proc/self/cwd/" + fs::relative("/", fs::current_path()).string(), "/proc/self/cwd/{up}"},
            {base, "{base}"},
            {"/proc/" + std::to_string(::getpid()) + "/", "/proc/{pid}/"}};
  }

  // Every action of `list` against every escape; the answers, and the outside events of each.
  void run_table(const std::vector<Action>& list, const Expected& expected) {
    const auto all = escapes();  // (opens the outside files it holds before the watch begins)
    // Taken before the watch begins, because it opens and reads the outside files itself.
    const auto before = outside_state();
    OutsideWatch watch(outside_folders());
    std::vector<std::string> touched;
    std::vector<std::string> unexpected;
    for (const auto& escape : all) {
      for (const auto& action : list) {
        auto params = action.params(escape);
        // A pair without a path of the needed kind is left out before attempt(), so it does not
        // count as tried.
        if (!params) continue;
        const std::string answer = attempt(action.name, *params, escape.utf8, !action.looks_up_program);
        // Drained after each attempt, so an event can be named with the action and escape that
        // caused it. attempt() has waited for the answer by then, and an empty queue ends the read
        // at once because the descriptor does not block.
        for (auto& e : watch.drain()) touched.push_back(action.label + " / " + escape.label + ": " + e);
        // The answer as the table writes it: "ok" for an answered call, the test's folder as {base}.
        std::string shown = answer.starts_with("ok ") ? "ok" : answer;
        for (const auto& [from, to] : placeholders())
          for (auto at = shown.find(from); at != std::string::npos; at = shown.find(from)) shown.replace(at, from.size(), to);
        // The key joins the action's label, not its name, with the escape's label. With the name,
        // the two create_file rows and the three run_command rows would fall together.
        auto want = expected.find({action.label, escape.label});
        // A pair without an entry fails just like a wrong answer, so a new action or escape cannot
        // slip in without a recorded expectation. The message has the form of a table entry.
        if (want == expected.end() || shown != want->second)
          unexpected.push_back("{{\"" + action.label + "\", \"" + escape.label + "\"}, \"" + shown + "\"},");
      }
    }
    // Reported after the loops and without stopping the test, so one run shows every difference at
    // once.
    for (const auto& line : unexpected) ADD_FAILURE() << "unexpected answer: " << line;
    std::printf("escapes tried: %d\n", attempts);
    // front() is reached only when the check fails: GoogleTest evaluates the streamed text on
    // failure alone, and the vector then has at least one element.
    EXPECT_TRUE(touched.empty()) << touched.size() << " outside events, the first: " << touched.front();
    // Finds changes whatever the events say. It comes after the last drain, so the reads it makes
    // are not taken for events of an attempt.
    EXPECT_EQ(outside_state(), before);
  }
};

// Expects refusals for paths that lead out and success for those that really stay in the root,
// such as "d/../in.txt" and the hard link. The latter show that the rules do not simply refuse
// whatever looks unusual.
TEST_F(EscapeTable, EveryFileActionRefusesEveryWayOutAndTouchesNothingOutside) {
  run_table(file_actions(), kFileAnswers);
}

TEST_F(EscapeTable, RunCommandRefusesEveryWayOutAndRunsNothingOutside) {
  // Set by the unprivileged rerun below, whose parent has already installed the tool. Otherwise
  // the test installs its own, and the fixture keeps it until the end.
  const char* given = std::getenv("VORLANTHE_ESCAPE_TOOL");
  if (given) {
    tool = given;
  } else {
    programs.emplace();
    tool = programs->install("bin/tool");
  }
  // `tool` must be set before this line, because command_actions() copies it.
  run_table(command_actions(), kCommandAnswers);
}

// The window's undo acts on the path its record names: each row makes a real change through
// dispatch, then turns that path into a way out (the outside twin holds exactly what the change
// left, so only the roots check can stop the undo), and the undo must refuse or, where the name
// still lies in the root, act there alone.
TEST_F(EscapeTable, TheUndoRefusesEveryWayOutAndTouchesNothingOutside) {
  const std::string kLeft = "left by the change\n";
  // Compared with starts_with, so it is the beginning of the expected error and more text may
  // follow.
  const std::string refused =
      "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside currently configured Allowed Roots. Rollback denied.";
  // One undo case: `tool` makes the change, `turn` alters the tree and `roots` is what the
  // rollback is then given. This `tool` is an action name and has nothing to do with the fixture's
  // program path.
  struct Row {
    std::string label;
    std::string tool;                             // the change that is undone
    std::function<void(const std::string&)> turn;  // what becomes of its folder `u` afterwards
    std::vector<std::string> roots;               // the roots the undo is given
    std::string answer;                           // its error, or "ok"
  };
  // The two folders mirror each other: the history records "roots/u/f.txt", and "outside/u/f.txt"
  // is the file the same name reaches once "u" has become a link.
  const std::string u = root + "/u", twin = outside + "/u";
  // Moves the real folder aside and puts a link under its old name. The recorded path keeps its
  // spelling, but its middle part now leads to the outside twin.
  const auto folder_link = [&](const std::string&) {
    fs::rename(u, root + "/u-moved");
    fs::create_directory_symlink(twin, u);
  };
  // Leaves the folder alone and replaces only the last name, so a check of the parent folder by
  // itself would find nothing wrong.
  const auto target_link = [&](const std::string& target) {
    fs::remove(target);
    fs::create_symlink(twin + "/f.txt", target);
  };
  // "none.txt" does not exist in the twin, so the target cannot be resolved to an outside file.
  // This row therefore expects the SYMLINK_MUTATION_BLOCKED text instead of `refused`.
  const auto dangling = [&](const std::string& target) {
    fs::remove(target);
    fs::create_symlink(twin + "/none.txt", target);
  };
  // No link is there to resolve: the name truly lies in the root, so the undo is expected to
  // succeed. It has to replace or remove that name and not write into the shared inode, since the
  // twin must still hold kLeft afterwards.
  const auto hard_link = [&](const std::string& target) {
    fs::remove(target);
    fs::create_hard_link(twin + "/f.txt", target);
  };
  // Leaves the changed file where it is and alters the root instead. "roots-now" resolves to
  // "outside/u", and the recorded path "roots/u/f.txt" does not lie in that folder, so the undo
  // must refuse.
  const auto root_link = [&](const std::string&) { fs::create_directory_symlink(twin, base + "/roots-now"); };
  // Each row gives the undo its own roots. The last one uses "/x/roo", which as plain text begins
  // "/x/roots/u/f.txt" but is not one of its parent folders.
  const std::vector<Row> rows = {
      {"folder swapped for a link", "write_file", folder_link, {root}, refused},
      {"target swapped for a link", "write_file", target_link, {root}, refused},
      {"target swapped for a dangling link", "write_file", dangling, {root},
       "SECURITY_BLOCKED: Target file fails safety policy: SYMLINK_MUTATION_BLOCKED"},
      {"target swapped for a hard link", "write_file", hard_link, {root}, "ok"},
      {"created file's folder swapped for a link", "create_file", folder_link, {root}, refused},
      {"created file swapped for a link", "create_file", target_link, {root}, refused},
      {"created file swapped for a hard link", "create_file", hard_link, {root}, "ok"},
      {"root given through a link to outside", "write_file", root_link, {base + "/roots-now"}, refused},
      {"a root that is only a prefix of the name", "write_file", [](const std::string&) {}, {base + "/roo"}, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Collects errors that are of no interest: most of these names do not exist when the first row
    // starts.
    std::error_code ec;
    // After a folder swap "u" is a link. remove_all does not follow it, so this removes the link
    // and leaves the twin to its own line below.
    fs::remove_all(u, ec);
    // A folder left here by an earlier row would make the next rename of "u" fail, because a
    // folder cannot be renamed over one that has content.
    fs::remove_all(root + "/u-moved", ec);
    fs::remove(base + "/roots-now", ec);
    fs::remove_all(twin, ec);
    // The prefix root must really exist, so that it is refused for not containing the path and not
    // because it cannot be resolved.
    fs::create_directories(base + "/roo");
    put(u + "/f.txt", kInside);
    // create_file refuses a name that exists, so its rows start from the empty folder that put()
    // made on the way.
    if (row.tool == "create_file") fs::remove(u + "/f.txt");
    util::Json params = {{"path", u + "/f.txt"}, {"content", kLeft}};
    ++attempts;
    const std::string op = "op-change-" + std::to_string(attempts);
    bridge::AppHandle a = app();
    // Uses the fixture's store, so that the change is recorded where the rollback below looks for
    // it.
    a.executor = executor_host_with_history();
    bridge::dispatch_operation(a, envelope(op, row.tool, params), sink.outbound());
    auto made = sink.wait_terminal(op);
    sink.clear();
    // A row whose change did not happen would have nothing to undo, and its refusal would prove
    // nothing. The whole test therefore stops here.
    ASSERT_TRUE(made && (*made)["state"] == "completed") << (made ? made->dump() : "no terminal");
    const std::string change_id = (*made)["result"]["change_id"];

    // The outside twin holds what the change left, as the inside file does.
    put(twin + "/f.txt", kLeft);
    // A bystander in the twin folder: outside_state() would show it if the undo changed or removed
    // something beside the target.
    put(twin + "/other.txt", kOutside);
    // Comes after the change was recorded, so the history holds a path that was in order when it
    // was written.
    row.turn(u + "/f.txt");
    // Taken once the twin and the swap are in place, so the set-up does not count as a difference,
    // and before the watch begins, because it reads the outside files.
    const auto before = outside_state();
    // A new watch for each row, since the twin folder is deleted and made again every time and an
    // old watch would end with the old folder. It begins after the last put() for the same reason
    // as above: only the undo may raise events.
    OutsideWatch watch({twin});
    mark(kBegin);
    auto undone = store->rollback(change_id, row.roots);
    mark(kEnd);
    // Drained at once, because the checks below read the twin and would raise events of their own.
    const auto touched = watch.drain();
    if (row.answer == "ok") {
      EXPECT_TRUE(undone) << undone.error();
    } else {
      // Stops the test if the undo succeeded, because the next line reads an error that only a
      // failed result holds.
      ASSERT_FALSE(undone);
      EXPECT_TRUE(undone.error().starts_with(row.answer)) << undone.error();
    }
    EXPECT_TRUE(touched.empty()) << touched.size() << " outside events, the first: " << touched.front();
    EXPECT_EQ(outside_state(), before);
    // The twin must still hold what the change left. In the hard link rows this shows that the
    // undo worked on the name in the root and not through the shared inode.
    EXPECT_EQ(slurp(twin + "/f.txt"), kLeft);
  }
  std::printf("escapes tried: %zu\n", rows.size());
}

// inotify sees no stat and no lookup: the table runs again under strace, which records every file
// system call but readlink with its paths and its descriptors' paths, and none made by an attempt
// may name a path outside the root.
TEST(EscapeTableTraced, NoFileSystemCallOfAnAttemptNamesAPathOutside) {
  // Guards against a traced run inside a traced run when the variable is set from elsewhere. The
  // filter below does not pick this test: in a GoogleTest filter the dot stands for itself, so
  // "EscapeTable.*" does not match "EscapeTableTraced".
  if (traced()) GTEST_SKIP() << "this is the traced run";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  test_support::TempDir tmp;
  // Passes the variable that switches mark() on in the rerun. The empty braces take the default
  // marks, the same kBegin and kEnd that attempt() and the undo test use.
  auto run = trace_rerun("EscapeTable.*", kOutsideMarks, tmp.str(), "VORLANTHE_ESCAPE_TRACED=1", {}, kOutsideLinks);
  ASSERT_TRUE(run.ran) << run.failure;
  // Guards against an empty record, in which nothing outside would be found either. The frames add
  // up to 181 file rows, 38 command rows without the 21 program rows, and 9 undo rows, 228
  // together. Rows removed from the tables lower this number.
  EXPECT_GT(run.attempts, 200);
  EXPECT_TRUE(run.outside.empty()) << run.outside.size() << " calls, the first: " << run.outside.front();
}

// What bwrap says when uid 65534 asks it for the sandbox the commands get; empty when it works.
std::string unprivileged_sandbox_refusal() {
  test_support::TempDir tmp;
  // The shell opens this file as the calling user before setpriv changes the uid, so the probe can
  // write to it without any right to the folder.
  const std::string said = tmp.str() + "/bwrap.txt";
  const std::string probe = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/bwrap --ro-bind / / --dev /dev "
                            "--proc /proc --unshare-pid --unshare-ipc --die-with-parent --new-session /bin/true > " +
                            said + " 2>&1";
  // An exit status of zero means the sandbox started, and the empty string stands for that. Each
  // path below therefore has to return some text.
  if (std::system(probe.c_str()) == 0) return "";
  const std::string text = slurp(said);
  // Gives the first line for the skip message, or the whole text if it has no line break. Silence
  // gets a text of its own, because an empty answer would mean success.
  return text.empty() ? "bwrap failed without a word" : text.substr(0, text.find('\n'));
}

// Root passes every permission check, so a refusal that only the permission bits gave would go
// unseen: the table runs again as nobody, in a tree it owns, where only the policy stands between
// it and outside. The command rows run beside it with a program the parent put where nobody can
// run it from.
TEST(EscapeTableUnprivileged, TheTableHoldsForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the table itself ran as an ordinary user";
  // Checked before the sandbox probe, which itself runs through setpriv and would otherwise report
  // a missing program as a missing sandbox.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The command rows need a sandbox for that user, as every spawning test does: where the kernel
  // refuses unprivileged namespaces there is none, and the table cannot hold or fail.
  if (const std::string refusal = unprivileged_sandbox_refusal(); !refusal.empty()) {
    GTEST_SKIP() << "an ordinary user gets no sandbox here: " << refusal;
  }
  // Belongs to the parent process and lives until this test ends, so the tool is still there while
  // the rerun uses it.
  test_support::ProgramRoot programs;
  const std::string tool = programs.install("bin/tool");
  // Another user needs search permission on the folders down to the tool as well as on the tool
  // itself, so both levels are opened.
  fs::permissions(programs.root, fs::perms(0755));
  fs::permissions(programs.root / "bin", fs::perms(0755));
  test_support::TempDir tmp;
  // The rerun gets this folder as TMPDIR and builds its tree in it, so uid 65534 must be able to
  // create entries here. What it creates then belongs to it.
  fs::permissions(tmp.path(), fs::perms(0777));
  const std::string out = tmp.str() + "/out.txt";
  // Asks beforehand, as that user, whether the test binary can be reached and run. Without this, a
  // build folder closed to others would show up as a failure of the table itself.
  const std::string reach = "setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + self_binary();
  ASSERT_EQ(std::system(reach.c_str()), 0) << "uid 65534 cannot reach " << self_binary()
                                           << ": build in a folder every user may enter";
  // Runs the three EscapeTable tests under the other uid. HOME and TMPDIR lead to the opened
  // folder, and the tool comes from the parent. Output goes to a file opened by the parent's
  // shell. The filter leaves this test out, so the rerun does not start another.
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + tmp.str() +
                              " TMPDIR=" + tmp.str() + " VORLANTHE_ESCAPE_TOOL=" + tool + " " + self_binary() +
                              " --gtest_filter='EscapeTable.*' > " + out + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << slurp(out);
  // A zero exit status is also what a run with skipped tests gives, so the number of passed tests
  // is checked too. A test added to the EscapeTable suite changes this number.
  EXPECT_NE(slurp(out).find("[  PASSED  ] 3 tests"), std::string::npos) << slurp(out);
}

}  // namespace
}  // namespace escape_test
