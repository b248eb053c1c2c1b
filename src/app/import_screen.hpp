// The import screen: the user picks an unencrypted export file of another password manager
// (typed path or a listing of the download folder), sees what would be added, imports it, and
// may then have the export file deleted. Everything runs on the UI thread in the frame in which
// the user asks for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "import/plan.hpp"
#include "import/records.hpp"
#include "secret_string.hpp"

namespace tamrelsafe {

class App;

// One row of a folder listing.
struct ImportListing {
    std::string name;  // the file name, without its folder
    bool is_folder = false;
};

// At most this many folders and regular files are listed.
inline constexpr std::size_t kMaxListedEntries = 500;
// At most this many new entry names are shown in the preview.
inline constexpr std::size_t kShownNewEntries = 300;

// The folders and regular files of the folder (links count as what they point to), without
// names that begin with "." and at most kMaxListedEntries: folders first, each part in byte
// order. Whatever was gathered before a failure is kept; nothing when it cannot be opened.
[[nodiscard]] std::vector<ImportListing> list_import_folder(const std::string& folder);

// Deletes the export file at the path, but only a regular file: never a folder, and never
// through a link (a link at the path is left alone). Returns the sentence to show.
[[nodiscard]] std::string delete_export_file(const std::string& path);

// What tells a file changed since it was read: its identity, size and modification time.
struct FileStamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_seconds = 0, modified_nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
// Nothing when nothing is at the path.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::string& path);

class ImportScreen {
public:
    enum class Phase { choosing = 0, preview = 1, imported = 2 };

    explicit ImportScreen(App& app) : app_(app) {}

    // Opens the screen on the download folder.
    void open();
    void draw();
    // Forgets the file, its plan and the messages; the folder and its listing stay.
    void clear();

    void list_folder(const std::string& folder);
    void preview(const std::string& path);
    void run_import();

    // What the screen holds (the tests read it).
    [[nodiscard]] Phase phase() const { return phase_; }
    [[nodiscard]] SecretString& path_input() { return path_; }
    [[nodiscard]] const std::string& folder() const { return folder_; }
    [[nodiscard]] const std::vector<ImportListing>& listing() const { return listing_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::vector<std::string>& report_lines() const { return report_lines_; }
    [[nodiscard]] const tamrel_import::Plan& plan() const { return plan_; }
    // The database file stays within the reader's limit with the plan written.
    [[nodiscard]] bool plan_fits() const { return plan_fits_; }
    [[nodiscard]] bool holds_file() const { return file_.has_value(); }
    [[nodiscard]] std::string summary() const;
    [[nodiscard]] const std::string& delete_message() const { return delete_message_; }

private:
    // What the user asked for in a frame, carried out after the frame's content is drawn.
    struct Requests {
        std::optional<std::string> listing;
        std::optional<std::string> preview;
        bool import = false;
        bool choose_another = false;
        bool replan = false;
        bool done = false;
    };
    void draw_choosing(float width, Requests& requests);
    void draw_preview(float width, Requests& requests);
    void draw_imported(Requests& requests);
    // Plans the file held against the database, with its report and whether it fits.
    void plan_file();
    // True when the previewed file is still as it was read. Otherwise it is read and checked
    // again: its new preview replaces the old one (or its failure is shown) and nothing is imported.
    bool previewed_file_unchanged();
    void carry_out(Requests& requests);

    App& app_;
    Phase phase_ = Phase::choosing;
    SecretString path_;
    std::string folder_;
    std::vector<ImportListing> listing_;
    std::string error_;
    std::optional<tamrel_import::File> file_;
    tamrel_import::Plan plan_;
    bool plan_fits_ = true;
    bool skip_taken_ = false;
    std::vector<std::string> report_lines_;
    std::string previewed_path_;
    std::optional<FileStamp> previewed_stamp_;
    std::size_t added_entries_ = 0;
    std::size_t added_passkeys_ = 0;
    bool synchronized_ = false;
    bool confirm_delete_ = false;
    std::string delete_message_;
};

}  // namespace tamrelsafe
