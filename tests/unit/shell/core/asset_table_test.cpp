/*
 * Checks how a request path becomes a served asset, and how configuration and asset tables become
 * a context. Lookup runs against the tables compiled into the program, which are compared with the
 * source tree, and against small tables built here from pairs of path and content. Entries of the
 * small tables can be altered before use, which is how the decoding failures are reached. The
 * context tests first build from the compiled parts, then spoil one part at a time and expect the
 * build to fail.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

#include "lib/fs.hpp"
#include "own_table.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/context.hpp"
#include "support/test_support.hpp"

namespace korvel::shell {
namespace {

// OwnTable: a table of our own, to pin down the fallback order on paths the
// real page does not have.
struct LookupCase {
    std::string request;
    // Compared with the asset's path in the compiled-table test, but with its bytes in the
    // fallback test.
    std::string served;
};

// A missing name still gives a successful lookup here, because the document stands in for it. Only
// the returned path tells a hit from a fallback, so the path is what each case compares.
TEST(AssetLookupTest, CompiledTableServesThePageAndFallsBackToTheDocument) {
    const AssetTable table(frontend_assets());
    const std::vector<LookupCase> cases{
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/index.html/", "/index.html"},  // one trailing slash is dropped
        {"/index", "/index.html"},        // ".html" appended
        {"/assets/index-CWNlxMln.js", "/assets/index-CWNlxMln.js"},
        {"/assets/index-CWNlxMln.js/", "/assets/index-CWNlxMln.js"},
        {"/assets/index-CRm_nX0e.css", "/assets/index-CRm_nX0e.css"},
        {"/%61ssets/index%2DCRm_nX0e.css", "/assets/index-CRm_nX0e.css"},  // escapes decoded
        {"/assets%2Findex-CWNlxMln.js", "/assets/index-CWNlxMln.js"},
        {"/korvel_install_missing.png", "/index.html"},  // not in the table: the document
        {"/assets/", "/index.html"},
        {"/%zz", "/index.html"},  // a broken escape is taken as it is, then not found
    };
    for (const auto& c : cases) {
        auto asset = table.lookup(c.request);
        ASSERT_TRUE(asset) << c.request << ": " << asset.error();
        EXPECT_EQ(asset->path, c.served) << c.request;
    }
}

TEST(AssetLookupTest, FallbacksAreTriedInOrder) {
    // Each content names its own entry, so the bytes reveal which candidate won. "/docs" could
    // match both "/docs.html" and "/docs/index.html", which pins the order of those two steps.
    OwnTable own(Files{{"/index.html", "root"},
                       {"/about.html", "about page"},
                       {"/docs.html", "docs page"},
                       {"/docs/index.html", "docs folder"},
                       {"/guide/index.html", "guide folder"},
                       {"/a b.txt", "spaced"},
                       {"/café.txt", "accented"}});
    const AssetTable table = own.table();
    const std::vector<LookupCase> cases{
        {"/about", "about page"},    // path + ".html"
        {"/docs", "docs page"},      // ".html" before "/index.html"
        {"/guide", "guide folder"},  // path + "/index.html"
        {"/guide/", "guide folder"}, {"/a%20b.txt", "spaced"}, {"/caf%C3%A9.txt", "accented"},
        {"/nowhere", "root"},        {"/guide//", "root"},  // only one trailing slash goes
    };
    for (const auto& c : cases) {
        auto asset = table.lookup(c.request);
        ASSERT_TRUE(asset) << c.request << ": " << asset.error();
        EXPECT_EQ(asset->bytes, c.served) << c.request;
    }
}

TEST(AssetLookupTest, WithoutADocumentNothingIsServed) {
    OwnTable own(Files{{"/other.html", "x"}});
    auto asset = own.table().lookup("/missing");
    ASSERT_FALSE(asset);
    // The error names the document, the last candidate tried, rather than only the path that was
    // asked for.
    EXPECT_NE(asset.error().find("/index.html"), std::string::npos) << asset.error();
}

TEST(AssetLookupTest, ACorruptEntryIsAFailureNotGarbage) {
    OwnTable own(Files{{"/index.html", "a document long enough to be worth compressing"}});
    // The entry is changed before table() is called, so the lookup meets a stream that ends
    // halfway.
    own.entries()[0].size /= 2;  // truncated stream
    EXPECT_FALSE(own.table().lookup("/"));
    OwnTable wrong_size(Files{{"/index.html", "doc"}});
    // Here the stream itself is intact, but it yields 3 bytes where the entry now promises 4. A
    // mismatch in length alone must fail the lookup.
    wrong_size.entries()[0].original_size += 1;
    EXPECT_FALSE(wrong_size.table().lookup("/"));
}

TEST(AssetLookupTest, EveryFrontEndFileIsServedByteForByte) {
    const fs::path root = test::source_dir() / "frontend";
    const AssetTable table(frontend_assets());
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        // Hidden files are left out at any depth: the first character catches ".x" at the top, and
        // "/." catches "assets/.x" as well as files below a hidden folder.
        if (!fs::is_regular_file(entry.status()) || relative.front() == '.' ||
            relative.find("/.") != std::string::npos) {
            continue;
        }
        ++files;
        auto asset = table.lookup("/" + relative);
        ASSERT_TRUE(asset) << relative;
        EXPECT_EQ(asset->path, "/" + relative);
        // Plain == inside EXPECT_TRUE keeps a mismatch from printing two whole files; the message
        // gives the name instead.
        EXPECT_TRUE(asset->bytes == test::read_file(entry.path()))
            << relative << " differs from its source";
    }
    // The loop shows that each source file is in the table. Equal counts add the reverse: the
    // table holds nothing that the source folder lacks.
    EXPECT_EQ(table.size(), files);
}

// The extension is matched without regard to case, and a dot in a folder name does not count as
// one: "/v1.2/readme" gets the generic type.
TEST(AssetLookupTest, ContentTypesFollowTheKindOfFile) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/index.html", "text/html"},
        {"/assets/index-CWNlxMln.js", "text/javascript"},  // module scripts need a JavaScript type
        {"/assets/index-CRm_nX0e.css", "text/css"},
        {"/korvel_install.png", "image/png"},
        {"/x/PICTURE.PNG", "image/png"},
        {"/font.woff2", "font/woff2"},
        {"/v1.2/readme", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
    auto script = AssetTable(frontend_assets()).lookup("/assets/index-CWNlxMln.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content_type, "text/javascript");
}

// Query and fragment are cut off and an absent path becomes "/". Escapes must stay, since lookup
// decodes them: decoding in both places would turn "%2541" into "%41" and then into "A".
TEST(AssetLookupTest, RequestPathsComeFromTheUriPath) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"korvel://localhost/index.html", "/index.html"},
        {"korvel://localhost/assets/x.js?v=2#top", "/assets/x.js"},
        {"korvel://localhost", "/"},
        {"korvel://localhost/a%20b", "/a%20b"},  // decoded later, once
    };
    for (const auto& [uri, path] : cases) {
        EXPECT_EQ(request_path_of(uri), path) << uri;
    }
}

TEST(ContextTest, CompiledContextHoldsTogether) {
    auto context = build_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_TRUE(context->assets.contains("/index.html"));
    EXPECT_TRUE(context->icons.contains("/icon.png"));
}

TEST(ContextTest, ThePageScriptsAreTheShippedFiles) {
    auto context = build_context();
    ASSERT_TRUE(context) << context.error();
    // Together with the three names found below, this count rules out any further script.
    EXPECT_EQ(context->page_scripts.size(), 3u);
    // The element type is spelled out as std::string so that name + ".js" joins strings; with auto
    // it would be a const char*.
    for (const std::string name : {"bridge", "dialog", "opener"}) {
        const auto it = context->page_scripts.find(name);
        ASSERT_NE(it, context->page_scripts.end()) << name;
        EXPECT_EQ(it->second,
                  test::read_file(test::source_dir() / "src/shell/page_scripts" / (name + ".js")))
            << name;
    }
}

// Each call spoils a single table and keeps the others complete, so a failure can be put down to
// that one.
TEST(ContextTest, MissingPiecesFailTheBuild) {
    const AppConfig config = compiled_config().value();
    const AssetTable scripts(page_script_assets());
    OwnTable no_document(Files{{"/other.html", "x"}});
    EXPECT_FALSE(build_context(config, no_document.table(), AssetTable(icon_assets()), scripts));
    EXPECT_FALSE(build_context(config, AssetTable(frontend_assets()), AssetTable(), scripts));
    OwnTable no_bridge(Files{{"/dialog.js", "x"}});
    auto without_bridge = build_context(config, AssetTable(frontend_assets()),
                                        AssetTable(icon_assets()), no_bridge.table());
    ASSERT_FALSE(without_bridge);
    // The table lacks opener.js too, so this text also fixes which missing script is reported.
    EXPECT_EQ(without_bridge.error(), "the page script bridge.js is not compiled in");
}

}  // namespace
}  // namespace korvel::shell
