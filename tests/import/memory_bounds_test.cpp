// Memory stays bounded on crafted exports: the heap that a parse holds at its peak is compared
// with the size of the file. Every allocation of this test program is counted.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "import/recognise.hpp"
#include "import_test_support.hpp"

namespace {

// Large exports are converted on several threads, which allocate at the same time.
std::atomic<std::size_t> live_bytes = 0;
std::atomic<std::size_t> peak_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t live = live_bytes += malloc_usable_size(block);
    std::size_t peak = peak_bytes.load();
    while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Not inlined: the compiler would then see free() of what operator new returned.
[[gnu::noinline]] void operator delete(void* block) noexcept {
    if (block != nullptr) live_bytes -= malloc_usable_size(block);
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using namespace tamrel_import;

// The heap a parse of the bytes adds at its peak, in bytes.
std::size_t peak_of_parse(const std::string& bytes, int expected_status, std::size_t expected_items) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes.load();
    {
        const Parsed parsed = parse(bytes, tamrel_import_test::key_check());
        EXPECT_EQ(parsed.status, expected_status) << parsed.detail;
        EXPECT_EQ(parsed.file.items.size(), expected_items);
        for (const Item& item : parsed.file.items) {
            EXPECT_LE(item.versions.size(), kMaxVersions);
        }
    }
    return peak_bytes - before;
}

TEST(MemoryBounds, ItemWithLargeNotesAndAVeryLongPasswordHistory) {
    std::string text = "{\"items\":[{\"type\":1,\"name\":\"n\",\"notes\":\"" + std::string(kMaxValueBytes, 'n') +
                       "\",\"login\":{\"password\":\"now\"},\"passwordHistory\":[";
    for (int index = 0; index < 600'000; ++index) {
        text += index == 0 ? "{\"password\":\"" : ",{\"password\":\"";
        text += std::to_string(index % 10);
        text += "\"}";
    }
    text += "]}]}";
    const std::size_t peak = peak_of_parse(text, success, 1);
    RecordProperty("file_bytes", std::to_string(text.size()));
    RecordProperty("peak_bytes", std::to_string(peak));
    // The JSON reader sets aside room for as many values as a file of this size can hold, 4.6
    // times the file here, most of which the listed history leaves untouched. The rest stays well
    // under the file's size: the latest 32 versions share the 1 MiB notes with the entry instead
    // of holding a copy each (33 MiB, which made the peak over 8 times the file), and the others
    // are only counted (were all built, they would need 600000 MiB).
    EXPECT_LT(peak, 6 * text.size());
}

TEST(MemoryBounds, KeePassEntriesUnderADeepGroupPath) {
    std::string open = "<KeePassFile><Root>";
    std::string close;
    for (int level = 0; level < 253; ++level) {
        open += "<Group><UUID>" + std::string(22, 'u') + "==</UUID><Name>" + std::string(200, 'g') + "</Name>";
        close = "</Group>" + close;
    }
    close += "</Root></KeePassFile>";
    struct Case {
        std::size_t entries;
        int status;
        std::size_t items;
    };
    for (const Case& test : {Case{1'000'000, too_many_items, 0}, Case{20'000, success, 20'000}}) {
        SCOPED_TRACE(test.entries);
        std::string text = open;
        for (std::size_t index = 0; index < test.entries; ++index) text += "<Entry/>";
        text += close;
        const std::size_t peak = peak_of_parse(text, test.status, test.items);
        // Each item takes a share of its own (name, folder of at most 256 bytes, notes naming it),
        // bounded by the item limit; the group path is never copied whole into each.
        EXPECT_LT(peak, 3 * text.size() + kMaxItems * 4096);
    }
}

TEST(MemoryBounds, KeePassEntryWithAMillionHistoryEntries) {
    std::string text = "<KeePassFile><Root><Group><Entry><String><Key>Notes</Key><Value>" +
                       std::string(kMaxValueBytes, 'n') + "</Value></String><History>";
    for (int index = 0; index < 1'000'000; ++index) text += "<Entry/>";
    text += "</History></Entry></Group></Root></KeePassFile>";
    const std::size_t peak = peak_of_parse(text, success, 1);
    EXPECT_LT(peak, 3 * text.size());
}

}  // namespace
