#pragma once
// The two shortcuts of merging a package of the vault's own database: its lines that the
// database in memory already holds are recognised by their texts instead of being parsed, and a
// merge that only adds lines to that database is saved by writing them into the text of the last
// save. Each answers nothing where the general way is needed, which the caller then takes.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "database.hpp"

namespace tamrelsafe {

// The log, name and edit time of a package's database text as load_database reads them, for a
// merge into `local`: a line whose text is exactly what the writer writes for a line of `local`
// that reads back as itself becomes a copy of that line, and the entries are checked as the
// reader checks them but not kept (the merge reads only the log). False, `package` wiped and
// empty, for any text this reader does not take whole: one that does not parse, a line in another
// form, a repeated or mistyped member, or stored entries that the log does not give. load_database
// then reads it and decides every refusal.
[[nodiscard]] bool read_package_log(std::string_view text, const tamrel_data::Database& local,
                                    tamrel_data::Database& package);

// The length of the log of `database` when `merged` is that database with lines appended, as the
// writer writes them: its first lines are written as the database's lines, its entries as the
// database's apart from those the appended lines change, and its name is the same. Nothing otherwise.
[[nodiscard]] std::optional<std::size_t> lines_kept_from(const tamrel_data::Database& database,
                                                         const tamrel_data::Database& merged);

// The database's entries are what replaying its log followed by the appended lines gives, for
// every name those lines leave alone: then Database::append_replayed of those lines gives exactly
// the entries that replaying the whole log gives.
[[nodiscard]] bool entries_stand(const tamrel_data::Database& database, std::span<const tamrel_data::LogLine> appended);

// The length of the log of `database` when `joined` (a merged log, which replay() turns into the
// merged database) is that log, line for line the same lines, followed by other lines, and the
// database's entries are what replaying `joined` gives for every name those other lines leave
// alone. Then appending the other lines in place (Database::append_replayed) gives exactly the
// database that replaying `joined` under the database's name gives, and lines_kept_from would
// answer this length for it. Nothing otherwise.
[[nodiscard]] std::optional<std::size_t> appended_in_place(const tamrel_data::Database& database,
                                                           const std::vector<tamrel_data::LogLine>& joined);

}  // namespace tamrelsafe
