// The ZIP reader and writer: exact bytes, every refusal of the reader
// (checks that the classic reader skips, made here: CRC-32, sizes,
// encryption, bounds before inflating), the writer's method choice and its
// refusals, and round trips with python3's zipfile and Info-ZIP's zip and
// unzip in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "datetime/datetime.h"
#include "deflate/deflate.h"
#include "support.h"
#include "zip/zip.h"

using namespace tavun;
using namespace ziptest;

namespace {

std::string noise(size_t n, uint32_t seed = 7) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

std::string archive_of(const std::vector<std::pair<std::string, std::string>>& files) {
    auto r = zip::write_files(files);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::string();
}

// Field offsets inside the first central header of an archive we wrote.
size_t cd0(const std::string& b) { return central(b); }

}  // namespace

TEST(ZipFormat, EmptyArchiveIsTheBareEndRecord) {
    std::string empty = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    EXPECT_EQ(archive_of({}), empty);
    auto read = zip::parse_entries(empty);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
}

TEST(ZipFormat, ReaderRefusals) {
    std::string good = archive_of({{"a.txt", std::string(2000, 'a')}, {"b.bin", noise(100)}});
    ASSERT_EQ(u16(good, cd0(good) + 10), 8u);  // a.txt deflated
    struct Case {
        const char* what;
        std::function<std::string()> make;
        zip::Fault fault;
    };
    const Case cases[] = {
        {"21 bytes", [&] { return std::string("PK\x05\x06", 4) + std::string(17, '\0'); }, zip::Fault::NotZip},
        {"no end record", [&] { return std::string(100, 'x'); }, zip::Fault::NotZip},
        {"bzip2 member",
         [&] { std::string b = good; set16(b, cd0(b) + 10, 12); return b; }, zip::Fault::NotZip},
        {"corrupt deflate stream",
         [&] { std::string b = good; b[30 + 5] = '\xFF'; b[31 + 5] = '\xFF'; b[32 + 5] = '\xFF'; return b; },
         zip::Fault::NotZip},
        {"local header past the end",
         [&] { std::string b = good; set32(b, cd0(b) + 42, static_cast<uint32_t>(b.size())); return b; },
         zip::Fault::NotZip},
        {"data past the end",
         [&] { std::string b = good; set32(b, cd0(b) + 20, static_cast<uint32_t>(b.size())); return b; },
         zip::Fault::NotZip},
        {"truncated central directory", [&] { return good.substr(0, central(good) + 10) + good.substr(end_record(good)); },
         zip::Fault::NotZip},
        {"ZIP64 offset placeholder",
         [&] { std::string b = good; set32(b, end_record(b) + 16, 0xFFFFFFFFu); return b; }, zip::Fault::NotZip},
        {"ZIP64 member size placeholder",
         [&] { std::string b = good; set32(b, cd0(b) + 24, 0xFFFFFFFFu); return b; }, zip::Fault::NotZip},
        {"wrong CRC-32",
         [&] { std::string b = good; set32(b, cd0(b) + 16, u32(b, cd0(b) + 16) ^ 1); return b; }, zip::Fault::Crc},
        {"recorded size too small",
         [&] { std::string b = good; set32(b, cd0(b) + 24, 1999); return b; }, zip::Fault::Inconsistent},
        {"recorded size too large",
         [&] { std::string b = good; set32(b, cd0(b) + 24, 2001); return b; }, zip::Fault::Inconsistent},
        {"encrypted member",
         [&] { std::string b = good; set16(b, cd0(b) + 8, u16(b, cd0(b) + 8) | 1); return b; }, zip::Fault::Encrypted},
        // The second central header points at the first member's local
        // header (same sizes and CRC, so only the sharing is wrong).
        {"two members share one local header",
         [&] {
             std::string b = archive_of({{"a", std::string(2000, 'a')}, {"b", std::string(2000, 'a')}});
             size_t second = cd0(b) + 46 + 1;
             set32(b, second + 42, u32(b, cd0(b) + 42));
             return b;
         },
         zip::Fault::Overlap},
        {"member data running into the next local header",
         [&] { std::string b = good; set32(b, cd0(b) + 20, u32(b, cd0(b) + 20) + 1); return b; }, zip::Fault::Overlap},
        // Far more than deflate can give from the archive's bytes, yet
        // under the absolute bounds.
        {"recorded sizes past the archive's length times the ratio",
         [&] { std::string b = good; set32(b, cd0(b) + 24, static_cast<uint32_t>(1100 * b.size())); return b; },
         zip::Fault::TooLarge},
    };
    for (const Case& c : cases) {
        auto r = zip::read_entries(c.make());
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().fault, c.fault) << c.what << ": " << r.error().text;
    }
    EXPECT_TRUE(zip::read_entries(good).ok());
}

TEST(ZipFormat, SizeBoundsComeBeforeAnyInflating) {
    // A member claiming 3 GiB whose data is garbage: the bound refuses it
    // before the corrupt stream is ever read.
    std::string b = archive_of({{"bomb", std::string(5000, 'z')}});
    set32(b, cd0(b) + 24, 0xC0000000u);
    b[30 + 4] = '\xFF';
    auto r = zip::read_entries(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fault, zip::Fault::TooLarge) << r.error().text;

    // Bounds per member and per archive; a real 1 MiB of zeros deflates to
    // about a kilobyte.
    std::string zeros = archive_of({{"a", std::string(1 << 20, '\0')}, {"b", std::string(1 << 20, '\0')}});
    EXPECT_LT(zeros.size(), 20000u);
    struct Case {
        zip::ReadLimits limits;
        bool ok;
    };
    const Case cases[] = {
        {{.member = 1 << 20, .total = 2 << 20}, true},
        {{.member = (1 << 20) - 1, .total = 4 << 20}, false},
        {{.member = 1 << 20, .total = (2 << 20) - 1}, false},
    };
    for (const Case& c : cases) {
        auto r = zip::read_entries(zeros, c.limits);
        EXPECT_EQ(r.ok(), c.ok) << c.limits.member << " " << c.limits.total;
        if (!r.ok()) {
            EXPECT_EQ(r.error().fault, zip::Fault::TooLarge);
        }
    }
}

// Names are read as they are, control bytes included (what a name may do
// is its user's rule), by both readings. The lenient reading bounds no size
// at opening: a member recording more than the bound of one member, and
// one past the archive's length times the ratio, open, and only reading
// the large one's content is refused.
TEST(ZipFormat, LenientReadingBoundsAMemberWhenItIsRead) {
    for (const std::string& name : {std::string("a\tb.txt"), std::string("..\0/x", 5), std::string("a\x1b[2J\x7f")}) {
        auto strict = zip::read_entries(archive_of({{name, "x"}}));
        ASSERT_TRUE(strict.ok()) << strict.error().text;
        EXPECT_EQ(strict.value()[0].name, name);
        auto lenient = zip::index_entries(std::make_shared<const std::string>(archive_of({{name, "x"}})), {}, true,
                                          zip::Checks::Lenient);
        ASSERT_TRUE(lenient.ok()) << lenient.error().text;
        EXPECT_EQ(lenient.value()[0].name, name);
    }
    std::string b = archive_of({{"big", std::string(5000, 'z')}, {"small", "s"}});
    const uint32_t claimed = 600u << 20;  // 600 MiB, past the 512 MiB of one member
    set32(b, cd0(b) + 24, claimed);
    EXPECT_EQ(zip::read_entries(b).error().fault, zip::Fault::TooLarge);
    auto read = zip::index_entries(std::make_shared<const std::string>(b), {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value()[0].length(), claimed);
    EXPECT_EQ(zip::contents(read.value()[0]).error().fault, zip::Fault::TooLarge);
    EXPECT_EQ(zip::contents(read.value()[1]).value(), "s");
}

TEST(ZipFormat, IndexedMembersInflateWhenAsked) {
    std::string zeros(1 << 20, '\0');
    auto bytes = std::make_shared<const std::string>(archive_of({{"z", zeros}, {"n", noise(300)}, {"d/", ""}}));
    auto index = zip::index_entries(bytes);
    ASSERT_TRUE(index.ok()) << index.error().text;
    const auto& entries = index.value();
    ASSERT_EQ(entries.size(), 3u);
    for (const zip::Entry& e : entries) {
        EXPECT_TRUE(e.data.empty()) << e.name;  // nothing held but the archive's bytes
        ASSERT_TRUE(e.source);
        EXPECT_EQ(e.source, entries[0].source);  // one archive, shared
        EXPECT_EQ(e.source->held(), bytes->size());
    }
    EXPECT_EQ(entries[0].length(), zeros.size());
    EXPECT_EQ(zip::contents(entries[0]).value(), zeros);
    EXPECT_EQ(zip::contents(entries[1]).value(), noise(300));
    // Written again, an indexed member is copied as it was read, its
    // compressed bytes unchanged, even when renamed.
    std::vector<zip::Entry> renamed = entries;
    renamed[0].name = "renamed";
    auto written = zip::encode_entries(renamed);
    ASSERT_TRUE(written.ok()) << written.error();
    auto again = zip::index_entries(std::make_shared<const std::string>(written.value()));
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(again.value()[0].name, "renamed");
    EXPECT_EQ(zip::contents(again.value()[0]).value(), zeros);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(again.value()[i].method, entries[i].method);
        EXPECT_EQ(again.value()[i].crc, entries[i].crc);
        EXPECT_EQ(zip::stored_bytes(again.value()[i]).value(), zip::stored_bytes(entries[i]).value());
    }

    // Verifying at index time catches a bad CRC-32; without it, the first
    // read of the member does.
    std::string bad = *bytes;
    set32(bad, cd0(bad) + 16, u32(bad, cd0(bad) + 16) ^ 1);
    auto shared = std::make_shared<const std::string>(bad);
    EXPECT_EQ(zip::index_entries(shared).error().fault, zip::Fault::Crc);
    auto lazy = zip::index_entries(shared, {}, false);
    ASSERT_TRUE(lazy.ok());
    EXPECT_EQ(zip::contents(lazy.value()[0]).error().fault, zip::Fault::Crc);
    EXPECT_TRUE(zip::contents(lazy.value()[1]).ok());
}

// An archive read through a source that counts what is asked of it:
// indexing reads the directory, not the members; written again, members
// still compressed are copied from the source a bounded piece at a time,
// each byte once, so what a rewrite holds does not grow with what it copies.
class CountingSource final : public zip::Source {
public:
    explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t offset, size_t len, char* out) const override {
        if (offset > bytes_.size() || bytes_.size() - offset < len) return false;
        std::memcpy(out, bytes_.data() + offset, len);
        total += len;
        largest = std::max<uint64_t>(largest, len);
        return true;
    }
    uint64_t held() const override { return 0; }
    mutable uint64_t total = 0, largest = 0;

private:
    std::string bytes_;
};

TEST(ZipFormat, MembersAreReadAndCopiedFromTheirSourceInBoundedPieces) {
    const size_t member = 8 << 20;
    std::vector<std::pair<std::string, std::string>> files = {
        {"one", noise(member, 1)}, {"two", noise(member, 2)}, {"small", std::string(1000, 's')}};
    const std::string bytes = archive_of(files);
    auto source = std::make_shared<CountingSource>(bytes);
    // Checked leniently, stored members have nothing to check: their bytes
    // wait until they are read.
    auto read = zip::index_entries(source, {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_LT(source->total, member);  // the directory and the local headers
    std::vector<zip::Entry> entries = read.take();
    source->total = source->largest = 0;
    EXPECT_EQ(zip::contents(entries[2]).value(), files[2].second);
    EXPECT_LT(source->total, 2000u);  // one member's bytes, no more

    zip::Entry added;
    added.name = "added";
    added.data = "new";
    entries.push_back(added);
    source->total = source->largest = 0;
    std::string out;
    uint64_t largest_piece = 0;
    auto failed = zip::stream_entries(entries, [&](std::string_view piece) {
        largest_piece = std::max<uint64_t>(largest_piece, piece.size());
        out += piece;
        return true;
    });
    ASSERT_FALSE(failed) << failed->text;
    EXPECT_LT(source->largest, member);
    EXPECT_LT(largest_piece, member);
    EXPECT_LE(source->total, bytes.size());  // each member's bytes once
    EXPECT_EQ(out, zip::encode_entries(entries).value());
    auto back = zip::read_files(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 4u);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(back->at(i), files[i]);
    EXPECT_EQ(back->at(3).second, "new");

    // A source that can no longer give a member's bytes stops the writing
    // with a reason of its own; a sink that refuses stops it too.
    std::vector<zip::Entry> gone = entries;
    gone[1].source = std::make_shared<CountingSource>(bytes.substr(0, bytes.size() / 4));
    auto unreadable = zip::stream_entries(gone, [](std::string_view) { return true; });
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->kind, zip::EncodeError::Kind::Member);
    EXPECT_EQ(zip::contents(gone[1]).error().fault, zip::Fault::Unreadable);
    auto refused = zip::stream_entries(entries, [](std::string_view) { return false; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, zip::EncodeError::Kind::Sink);
}

// The lenient reading inflates nothing at opening: a megabyte of bytes
// announced as deflated that are no deflate stream, and a member recording
// more than it inflates to, open, with only the directory and the local
// headers read (and the end record's window); each fails its own read, and
// a sound member beside them reads.
TEST(ZipFormat, LenientIndexingReadsNoMemberData) {
    const size_t member = 1 << 20;
    std::string b = archive_of({{"garbage", noise(member, 4)}, {"zeros", std::string(member, '\0')},
                                {"short", std::string(5000, 'q')}});
    const size_t c0 = cd0(b);
    ASSERT_EQ(u16(b, c0 + 10), 0u);  // noise is stored; now it claims deflate
    set16(b, c0 + 10, 8);
    set16(b, u32(b, c0 + 42) + 8, 8);
    size_t c2 = c0 + 46 + 7 + 46 + 5;  // the third central header
    set32(b, c2 + 24, u32(b, c2 + 24) + 1);
    auto source = std::make_shared<CountingSource>(b);
    auto read = zip::index_entries(source, {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_LT(source->total, member / 2);
    const std::vector<zip::Entry>& entries = read.value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(zip::contents(entries[0]).error().fault, zip::Fault::NotZip);
    EXPECT_EQ(zip::contents(entries[1]).value(), std::string(member, '\0'));
    EXPECT_EQ(zip::contents(entries[2]).error().fault, zip::Fault::Inconsistent);
    // The strict reading still checks every member before it answers.
    EXPECT_EQ(zip::index_entries(std::make_shared<const std::string>(b)).error().fault, zip::Fault::NotZip);
}

// A deflated member recording 600 MiB of compressed bytes for 10 bytes of
// content, in an archive read from a file: refused as too large before its
// bytes are read into memory (the gap is a virtual run of zeros, as a
// sparse file's hole reads).
TEST(ZipFormat, AHugeCompressedMemberIsRefusedBeforeItsBytesAreRead) {
    class GapSource final : public zip::Source {
    public:
        GapSource(std::string head, uint64_t gap, std::string tail)
            : head_(std::move(head)), gap_(gap), tail_(std::move(tail)) {}
        uint64_t size() const override { return head_.size() + gap_ + tail_.size(); }
        bool read(uint64_t offset, size_t len, char* out) const override {
            if (offset > size() || size() - offset < len) return false;
            largest = std::max<uint64_t>(largest, len);
            for (size_t i = 0; i < len; ++i) {
                uint64_t at = offset + i;
                out[i] = at < head_.size() ? head_[at]
                         : at < head_.size() + gap_ ? '\0'
                                                     : tail_[at - head_.size() - gap_];
            }
            return true;
        }
        uint64_t held() const override { return 0; }
        mutable uint64_t largest = 0;

    private:
        std::string head_;
        uint64_t gap_;
        std::string tail_;
    };
    // One member "x", written by us, then its recorded compressed size
    // raised and its data moved behind the gap.
    std::string b = archive_of({{"x", std::string(10, 'x')}});
    const uint64_t gap = uint64_t{600} << 20;
    const size_t cd = cd0(b);
    std::string head = b.substr(0, 31);  // the local header and the name
    std::string tail = b.substr(cd);
    set32(tail, 20, static_cast<uint32_t>(gap));                  // compressed size
    set16(tail, 10, 8);                                           // deflated
    set32(tail, tail.size() - 22 + 16, static_cast<uint32_t>(31 + gap));  // the directory's offset
    auto source = std::make_shared<GapSource>(head, gap, tail);
    auto read = zip::index_entries(source, {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(read.ok()) << read.error().text;
    ASSERT_EQ(read.value().size(), 1u);
    EXPECT_EQ(read.value()[0].comp_size, gap);
    EXPECT_EQ(zip::contents(read.value()[0]).error().fault, zip::Fault::TooLarge);
    EXPECT_LT(source->largest, uint64_t{1} << 20);
}

TEST(ZipFormat, NamesAndDuplicates) {
    std::string b = archive_of({{"x\xff" "y", "1"}, {"same", "first"}, {"same", "second"}});
    auto r = zip::parse_entries(b);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, "x\xEF\xBF\xBDy");
    EXPECT_EQ((*r)[1].data, "first");
    EXPECT_EQ((*r)[2].data, "second");
    // Written back, a name keeps the bytes and the flag it was recorded
    // with, not the reading shown; a name changed (its record reset) is
    // written as it now is.
    std::string again = zip::encode_entries(*r).value();
    EXPECT_EQ(again, b);
    (*r)[0].name = "renamed";
    (*r)[0].recorded.reset();
    again = zip::encode_entries(*r).value();
    EXPECT_EQ(again.substr(central(again) + 46, 7), "renamed");
    EXPECT_EQ(u16(again, central(again) + 8), 0x0800u);
    // A comment after the end record is passed over.
    std::string commented = b;
    set16(commented, end_record(b) + 20, 5);
    commented += "hello";
    EXPECT_TRUE(zip::parse_entries(commented));
}

TEST(ZipFormat, WriterChoosesTheMethodPerMember) {
    std::string text(3000, 'q');
    std::string b = archive_of({{"dir/", text}, {"noise", noise(500)}, {"empty", ""}, {"text", text}});
    auto r = zip::parse_entries(b);
    ASSERT_TRUE(r);
    struct Expect {
        uint16_t method;
        uint32_t external;
    };
    const Expect want[] = {{0, 0x10}, {0, 0}, {0, 0}, {8, 0}};
    size_t pos = central(b);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*r)[i].method, want[i].method) << (*r)[i].name;
        EXPECT_EQ(u32(b, pos + 38), want[i].external) << (*r)[i].name;
        EXPECT_EQ(u16(b, pos + 8), 0x0800u);
        EXPECT_EQ(u16(b, pos + 12), 0u);     // time 00:00:00
        EXPECT_EQ(u16(b, pos + 14), 0x21u);  // 1980-01-01
        EXPECT_EQ(u32(b, pos + 16), deflate::crc32((*r)[i].data));
        pos += 46 + u16(b, pos + 28);
    }
    EXPECT_EQ((*r)[3].data, text);
    EXPECT_EQ(archive_of({{"a", text}, {"b", "x"}}), archive_of({{"a", text}, {"b", "x"}}));
}

TEST(ZipFormat, WriterRefusesWhatTheClassicFormatCannotHold) {
    std::vector<zip::Entry> many(65536);
    for (size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i);
    auto r = zip::encode_entries(many);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("65536"), std::string::npos) << r.error();
    many.pop_back();
    auto fits = zip::encode_entries(many);
    ASSERT_TRUE(fits.ok());
    auto back = zip::parse_entries(fits.value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 65535u);

    // The 4 GiB bound, lowered: a member, and an offset, that reach it.
    std::vector<zip::Entry> two(2);
    two[0].name = "a";
    two[0].data = noise(600);
    two[1].name = "b";
    two[1].data = "x";
    EXPECT_FALSE(zip::encode_entries(two, {.entries = 10, .size = 600}).ok());  // member a
    EXPECT_FALSE(zip::encode_entries(two, {.entries = 10, .size = 640}).ok());  // offset of b
    EXPECT_TRUE(zip::encode_entries(two, {.entries = 10, .size = 1000}).ok());
}

TEST(ZipFormat, DosTimestamps) {
    auto [t, d] = zip::dos_time_now();
    EXPECT_GE(d >> 9, 2024 - 1980);
    EXPECT_LT(t >> 11, 24);
    // 2024-02-29 13:45:30 and 1980-01-01 00:00:00 in the default zone, as date(1) reads them there.
    ASSERT_TRUE(datetime::set_default_timezone("Europe/London"));
    EXPECT_EQ(zip::dos_to_unix(13 * 2048 + 45 * 32 + 15, (2024 - 1980) * 512 + 2 * 32 + 29),
              std::stoll(run("TZ=Europe/London date -d '2024-02-29 13:45:30' +%s")));
    EXPECT_EQ(zip::dos_to_unix(0, 0x21), std::stoll(run("TZ=Europe/London date -d '1980-01-01 00:00:00' +%s")));
    datetime::reset_current_zone();
}

TEST(ZipFormat, PythonZipfileReadsOurArchivesAndWeReadItsArchives) {
    ZIP_REQUIRE_TOOL("python3 -c 'import zipfile'", "python3");
    TempDir dir;
    std::string text(4000, 'p');
    std::string ours = archive_of({{"a.txt", text}, {"sub/", ""}, {"sub/b.bin", noise(300)}, {"ü.txt", "é"}});
    spit(dir / "ours.zip", ours);
    std::string listed = run("python3 -c \"import zipfile,hashlib,sys; z=zipfile.ZipFile(sys.argv[1]); "
                             "assert z.testzip() is None; "
                             "print('\\n'.join(i.filename+' '+str(i.compress_type)+' '+hashlib.sha256(z.read(i)).hexdigest()[:16] "
                             "for i in z.infolist()))\" " + dir / "ours.zip");
    EXPECT_NE(listed.find("a.txt 8 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("sub/ 0 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("sub/b.bin 0 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("ü.txt"), std::string::npos) << listed;

    // Python writes stored and deflated members, a comment, and a data
    // descriptor when writing to a stream that cannot seek.
    run("python3 -c \"import zipfile,sys,io\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('s.txt','stored '*50, compress_type=zipfile.ZIP_STORED)\n"
        "z.writestr('d.txt','deflated '*500, compress_type=zipfile.ZIP_DEFLATED)\n"
        "z.comment=b'a comment'\nz.close()\n"
        "class W(io.RawIOBase):\n"
        "  def __init__(s,f): s.f=f\n"
        "  def writable(s): return True\n"
        "  def write(s,b): return s.f.write(b)\n"
        "  def seekable(s): return False\n"
        "f=open(sys.argv[2],'wb'); z=zipfile.ZipFile(W(f),'w',zipfile.ZIP_DEFLATED)\n"
        "with z.open('streamed.txt','w') as m: m.write(b'streamed '*300)\n"
        "z.close(); f.close()\" " + dir / "py.zip" + " " + dir / "stream.zip");
    auto py = zip::read_files(slurp(dir / "py.zip"));
    ASSERT_TRUE(py);
    ASSERT_EQ(py->size(), 2u);
    EXPECT_EQ((*py)[0].second, [] { std::string s; for (int i = 0; i < 50; ++i) s += "stored "; return s; }());
    EXPECT_EQ((*py)[1].second.size(), 9u * 500);
    auto streamed = zip::read_files(slurp(dir / "stream.zip"));
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->size(), 1u);
    EXPECT_EQ((*streamed)[0].second.size(), 9u * 300);
}

TEST(ZipFormat, InfoZipReadsOurArchivesAndWeReadItsArchives) {
    ZIP_REQUIRE_TOOL("zip -v", "zip");
    ZIP_REQUIRE_TOOL("unzip -v", "unzip");
    TempDir dir;
    std::string text(5000, 'u');
    spit(dir / "ours.zip", archive_of({{"a.txt", text}, {"d/", ""}, {"d/n.bin", noise(700)}}));
    int st = -1;
    std::string tested = run("unzip -t " + dir / "ours.zip", &st);
    EXPECT_EQ(st, 0) << tested;
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
    EXPECT_EQ(run("unzip -p " + dir / "ours.zip a.txt"), text);

    fs::create_directories(dir / "tree/sub");
    spit(dir / "tree/one.txt", text);
    spit(dir / "tree/sub/two.bin", noise(1000, 3));
    run("cd " + dir.path + "/tree && zip -q -r ../theirs.zip . && zip -q -0 ../stored.zip one.txt && "
        "printf 'from stdin' | zip -q ../piped.zip -");
    struct Case {
        const char* file;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"theirs.zip", {"one.txt", "sub/", "sub/two.bin"}},
        {"stored.zip", {"one.txt"}},
        {"piped.zip", {"-"}},
    };
    for (const Case& c : cases) {
        auto r = zip::read_files(slurp(dir / c.file));
        ASSERT_TRUE(r) << c.file;
        std::vector<std::string> names;
        for (auto& [n, d] : *r) {
            names.push_back(n);
            const std::string want = n == "one.txt" ? text : n == "sub/two.bin" ? noise(1000, 3) : n == "-" ? "from stdin" : "";
            EXPECT_EQ(d, want) << n;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.file;
    }
}

// The lenient reading (ZipArchive's): a member with a wrong CRC-32 reads as
// it is found, and an encrypted member is indexed, refuses only its own
// content and is written back byte for byte with its flags, method, CRC-32
// and sizes; the strict reading still refuses both archives.
TEST(ZipFormat, LenientReadingTakesBadCrcAndEncryptedMembers) {
    const std::string cipher = noise(24, 3);  // a 12-byte cipher header, then 12 bytes of data
    std::string b = archive_of({{"plain", "hello"}, {"secret", cipher}});
    size_t c1 = cd0(b) + 46 + 5;  // the second central header
    size_t l1 = u32(b, c1 + 42);
    ASSERT_EQ(u16(b, c1 + 10), 0u);  // stored
    for (size_t h : {c1 + 8, l1 + 6}) set16(b, h, u16(b, h) | 0x0009);
    set32(b, c1 + 24, 12);
    set32(b, l1 + 22, 12);
    EXPECT_EQ(zip::read_entries(b).error().fault, zip::Fault::Encrypted);
    auto shared = std::make_shared<const std::string>(b);
    auto read = zip::index_entries(shared, {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(read.ok()) << read.error().text;
    const std::vector<zip::Entry>& entries = read.value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(zip::contents(entries[0]).value(), "hello");
    EXPECT_EQ(zip::contents(entries[1]).error().fault, zip::Fault::Encrypted);
    EXPECT_EQ(entries[1].length(), 12u);

    std::string again = zip::encode_entries(entries).value();
    size_t a1 = central(again) + 46 + 5;
    size_t al = u32(again, a1 + 42);
    for (size_t h : {a1 + 8, al + 6}) EXPECT_EQ(u16(again, h), 0x0809u);
    EXPECT_EQ(u16(again, a1 + 10), 0u);
    EXPECT_EQ(u32(again, a1 + 16), u32(b, c1 + 16));
    EXPECT_EQ(u32(again, a1 + 20), 24u);
    EXPECT_EQ(u32(again, a1 + 24), 12u);
    EXPECT_EQ(again.substr(al + 30 + 6, 24), cipher);

    std::string bad = archive_of({{"z", std::string(500, 'z')}});
    set32(bad, cd0(bad) + 16, u32(bad, cd0(bad) + 16) ^ 1);
    auto bad_shared = std::make_shared<const std::string>(bad);
    EXPECT_EQ(zip::index_entries(bad_shared).error().fault, zip::Fault::Crc);
    auto lenient = zip::index_entries(bad_shared, {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(lenient.ok());
    EXPECT_EQ(zip::contents(lenient.value()[0]).value(), std::string(500, 'z'));
}

// An encrypted member that Info-ZIP's `zip -P` wrote (flag bit 3: a data
// descriptor follows its data, and the cipher checks the password against
// the time) is written back with its descriptor, so unzip reads the new
// archive whole and decrypts the member.
TEST(ZipFormat, EncryptedMembersWrittenBackKeepTheirDescriptor) {
    ZIP_REQUIRE_TOOL("unzip -v", "unzip");
    const std::string fixtures = std::string(TAVUN_TEST_SOURCE_DIR) + "/zip/fixtures/";
    auto shared = std::make_shared<const std::string>(slurp(fixtures + "enc_orig.zip"));
    auto read = zip::index_entries(shared, {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(read.ok()) << read.error().text;
    std::vector<zip::Entry> entries = read.take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].crypt_flags, 0x0009u);
    zip::Entry added;
    added.name = "new.txt";
    added.data = "plain";
    entries.push_back(added);
    auto bytes = zip::encode_entries(entries);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    TempDir dir;
    spit(dir / "out.zip", bytes.value());
    int st = -1;
    std::string tested = run("unzip -t -P pw " + dir / "out.zip" + " 2>&1", &st);
    EXPECT_EQ(st, 0) << tested;
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
    EXPECT_EQ(run("unzip -P pw -p " + dir / "out.zip" + " s.txt"), "secret data here\n");
    EXPECT_EQ(run("unzip -p " + dir / "out.zip" + " new.txt"), "plain");
    auto again = zip::index_entries(std::make_shared<const std::string>(bytes.value()), {}, true, zip::Checks::Lenient);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(again.value().size(), 2u);

    // 17 deflated encrypted bytes that record 131,536 uncompressed, in an
    // archive of 195 bytes that the writer makes smaller: read, written and
    // read again, as the lenient reading bounds no recorded size at opening.
    const zip::ReadLimits small{.member = 1 << 20, .total = 4 << 20};
    auto crafted = zip::index_entries(std::make_shared<const std::string>(slurp(fixtures + "fz_crash.zip")), small,
                                      true, zip::Checks::Lenient);
    ASSERT_TRUE(crafted.ok()) << crafted.error().text;
    auto written = zip::encode_entries(crafted.value());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_LT(written.value().size() * small.ratio, crafted.value()[0].size);
    auto reread = zip::index_entries(std::make_shared<const std::string>(written.value()), small, true,
                                     zip::Checks::Lenient);
    ASSERT_TRUE(reread.ok()) << reread.error().text;
    EXPECT_EQ(reread.value()[0].size, crafted.value()[0].size);
}
