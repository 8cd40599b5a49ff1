// Resolving the references of a schema against its base URI.
#include <gtest/gtest.h>

#include <string>

#include "domain/structured/uri_reference.hpp"

namespace {

using namespace tavrin_core::domain::structured;

// The examples of RFC 3986 section 5.4, against its base URI, and the cases
// a schema without a base meets.
TEST(StructuredUriReference, ResolvesAsTheRfcSays) {
    // The base has the path `/b/c/d;p` and the query `q`. A relative path replaces what follows
    // the last slash, so `g` gives `/b/c/g` and the query is dropped.
    const char* base = "http://a/b/c/d;p?q";
    struct Case {
        const char* reference;
        const char* resolved;
    };
    // Dot segments are removed after merging: `../g` turns `/b/c/../g` into `/b/g`, and a surplus
    // `..` stops at the root, so `../../../g` is still `/g`. Dots inside a query or fragment are
    // left alone, and an empty reference gives the base back.
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_uri_reference(base, c.reference), c.resolved) << c.reference;
    }

    // Without a base there is nothing to merge with, and the reference comes back unchanged.
    EXPECT_EQ(resolve_uri_reference("", "#/definitions/a"), "#/definitions/a");
    EXPECT_EQ(resolve_uri_reference("", "b.json"), "b.json");
    EXPECT_EQ(resolve_uri_reference("http://localhost:1234/", "folder/"), "http://localhost:1234/folder/");
    EXPECT_EQ(resolve_uri_reference("http://localhost:1234/folder/", "folderInteger.json"),
              "http://localhost:1234/folder/folderInteger.json");
    // A lone fragment is appended even to a base whose path has no slashes.
    EXPECT_EQ(resolve_uri_reference("urn:example:root", "#/a"), "urn:example:root#/a");
}

TEST(StructuredUriReference, SplitsAndDecodesFragments) {
    // No `#` gives nullopt, while a bare `#` gives an empty fragment, and the two must stay
    // distinct.
    EXPECT_EQ(split_fragment("a.json").fragment, std::nullopt);
    EXPECT_EQ(split_fragment("a.json#").fragment, "");
    // The split is at the first `#`; a later one belongs to the fragment.
    EXPECT_EQ(split_fragment("a.json#/x#y").document, "a.json");
    EXPECT_EQ(split_fragment("a.json#/x#y").fragment, "/x#y");
    // `%2f` shows that lower-case hex digits count. `%zz` and the cut-off `%4` are no valid
    // escapes and stay as written.
    EXPECT_EQ(percent_decode("/foo%22bar/%25/%2f/%zz/%4"), "/foo\"bar/%///%zz/%4");
}

}  // namespace
