// The required tests of the JSON Schema Test Suite (drafts 4, 6 and 7, as
// the Debian package json-schema-test-suite installs them), each schema
// compiled by `compile_schema` and each instance validated as `extract`
// validates an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domain/structured/structured_output.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

namespace {

using tavrin_core::Json;
using namespace tavrin_core::domain::structured;

const std::filesystem::path suite_root = JSON_SCHEMA_TEST_SUITE_DIR;

// The suite's schemas rarely name their draft; each file is compiled as the
// draft of its folder.
struct Draft {
    const char* folder;
    const char* meta_schema;  // null: the default draft
};

constexpr Draft drafts[] = {
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", nullptr},
};

// Groups whose schema refers to a document that the suite expects a web
// server on localhost:1234 to serve (from its `remotes` folder). Schemas are
// never fetched from anywhere, so these are refused; the test checks that
// they are, with the message that says why.
struct NeedsNetwork {
    const char* file;
    const char* group;
    const char* reason;
};

constexpr NeedsNetwork needs_network[] = {
    {"refRemote.json", "remote ref", "the whole schema is http://localhost:1234/integer.json"},
    {"refRemote.json", "fragment within remote ref",
     "refers into http://localhost:1234/subSchemas.json"},
    {"refRemote.json", "ref within remote ref", "refers into http://localhost:1234/subSchemas.json"},
    {"refRemote.json", "base URI change",
     "refers to http://localhost:1234/folder/folderInteger.json through nested identifiers"},
    {"refRemote.json", "base URI change - change folder",
     "refers to http://localhost:1234/folder/folderInteger.json"},
    {"refRemote.json", "base URI change - change folder in subschema",
     "refers to http://localhost:1234/folder/folderInteger.json"},
    {"refRemote.json", "root ref in remote ref", "refers into http://localhost:1234/name.json"},
};

const NeedsNetwork* network_reason(const std::string& file, const std::string& group) {
    for (const NeedsNetwork& entry : needs_network) {
        if (file == entry.file && group == entry.group) {
            return &entry;
        }
    }
    return nullptr;
}

// The files of a draft's required tests (`optional/` is a folder), in name
// order.
std::vector<std::filesystem::path> suite_files(const Draft& draft) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(suite_root / "tests" / draft.folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

Json read_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto value = platform::json::parse(text.str());
    if (!value) {
        ADD_FAILURE() << path << ": " << value.error().text();
        return Json::array();
    }
    return std::move(*value);
}

// Every group of one file: each schema compiled, each instance validated as
// an answer holding it.
void check_file(const Draft& draft, const std::filesystem::path& path) {
    const std::string file_name = path.filename().string();
    for (const Json& group : read_json(path)) {
        const std::string description = group.at("description").get<std::string>();
        Json schema = group.at("schema");
        if (draft.meta_schema != nullptr && schema.is_object() && !schema.contains("$schema")) {
            schema["$schema"] = draft.meta_schema;
        }
        auto compiled = compile_schema(platform::json::dump(schema));

        if (const NeedsNetwork* network = network_reason(file_name, description)) {
            ASSERT_FALSE(compiled) << description << " (" << network->reason << ") compiled";
            EXPECT_TRUE(compiled.error().starts_with("not a valid JSON Schema: ")) << compiled.error();
            EXPECT_NE(compiled.error().find("remote references are not fetched"), std::string::npos)
                << description << ": " << compiled.error();
            continue;
        }
        if (!compiled) {
            ADD_FAILURE() << description << ": " << compiled.error();
            continue;
        }
        for (const Json& test : group.at("tests")) {
            const Json& data = test.at("data");
            auto outcome = extract(*compiled, false, platform::json::dump(data), "");
            EXPECT_EQ(outcome.value, data) << description << " / " << test.at("description");
            EXPECT_EQ(outcome.valid(), test.at("valid").get<bool>())
                << description << " / " << test.at("description").get<std::string>() << "\n  schema "
                << platform::json::dump(schema) << "\n  data " << platform::json::dump(data) << "\n  errors "
                << ::testing::PrintToString(outcome.errors);
        }
    }
}

// One test per draft: each file is a scope of its failures.
class JsonSchemaTestSuite : public ::testing::TestWithParam<Draft> {};

void PrintTo(const Draft& draft, std::ostream* out) {
    *out << draft.folder;
}

TEST(JsonSchemaTestSuiteInstalled, EveryDraftIsThere) {
    for (const Draft& draft : drafts) {
        EXPECT_TRUE(std::filesystem::is_directory(suite_root / "tests" / draft.folder))
            << (suite_root / "tests" / draft.folder) << " is missing: scripts/setup installs json-schema-test-suite";
    }
}

TEST_P(JsonSchemaTestSuite, RequiredTestsPass) {
    const Draft& draft = GetParam();
    const auto files = suite_files(draft);
    ASSERT_FALSE(files.empty()) << "no tests for " << draft.folder;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        check_file(draft, path);
    }
}

INSTANTIATE_TEST_SUITE_P(Required, JsonSchemaTestSuite, ::testing::ValuesIn(drafts),
                         [](const ::testing::TestParamInfo<Draft>& info) { return std::string(info.param.folder); });

}  // namespace
