/*
 * Rewrites a schema into one self-contained document in which each `$ref` found is either a
 * pointer within that document or a refusal URI whose number selects a message. `Preparer` first
 * walks the schema, recording identifiers, patterns and reference sites. It then resolves each
 * site, which can embed a standard meta-schema or walk further parts and so add sites, and follows
 * chains of references to their end. Only after that does it write the new references and erase
 * the identifiers. Paths written as pointer text are the shared key that ties these records
 * together.
 */
#include "domain/structured/prepared_schema.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "domain/structured/meta_schemas.hpp"
#include "domain/structured/plain_json.hpp"
#include "domain/structured/uri_reference.hpp"
#include "json/parse.hpp"

namespace tavrin_core::domain::structured {

namespace {

using Path = std::vector<std::string>;

// Chosen so that the library takes it for an absolute URI and hands it to
// the document fetcher, which is where a refused reference is reported.
constexpr std::string_view refusal_scheme = "refused-reference://";

// Where schemas sit inside a schema, in every draft the library reads: a
// keyword whose value is one schema, an array of schemas, or an object whose
// member values are schemas. Walking a keyword of another draft as well is
// harmless.
constexpr std::array<std::string_view, 10> single_schema_keywords = {
    "additionalItems", "additionalProperties", "not", "contains", "propertyNames",
    "if", "then", "else", "items", "extends"};
// "items" and "extends" are in both lists because their value may be one schema or an array;
// `walk` ignores non-objects, so trying both does no harm. The same check skips the plain type
// names in a "type" array.
constexpr std::array<std::string_view, 7> schema_array_keywords = {
    "allOf", "anyOf", "oneOf", "items", "extends", "type", "disallow"};
// A "dependencies" member may also be an array of names, which `walk` returns from at once.
constexpr std::array<std::string_view, 4> schema_map_keywords = {
    "properties", "patternProperties", "definitions", "dependencies"};

// A path as a JSON Pointer in a URI fragment, as messages show it.
std::string pointer_text(const Path& path) {
    // The empty path gives "#", and {"properties", "a/b"} gives "#/properties/a~1b". The result
    // also serves as a map key, so two different paths must not produce the same text; escaping
    // "~" and "/" ensures that.
    std::string text = "#";
    for (const std::string& token : path) {
        text += '/';
        for (char c : token) {
            if (c == '~') {
                text += "~0";
            } else if (c == '/') {
                text += "~1";
            } else {
                text += c;
            }
        }
    }
    return text;
}

// A path as the library reads a reference: each byte but letters, digits and
// "-._" percent-encoded, so that no escape of the pointer syntax is needed.
std::string reference_text(const Path& path) {
    std::string text = "#";
    for (const std::string& token : path) {
        text += '/';
        for (char c : token) {
            // Where `char` is signed, a byte of a multi-byte character would be negative and be
            // formatted with a minus sign. Through the cast, "é" becomes "%C3%A9".
            auto byte = static_cast<unsigned char>(c);
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_';
            if (plain) {
                text += c;
            } else {
                text += fmt::format("%{:02X}", byte);
            }
        }
    }
    return text;
}

// The tokens of a JSON Pointer (RFC 6901) that begins with "/".
Path pointer_tokens(std::string_view pointer) {
    Path tokens;
    while (!pointer.empty()) {
        // Drops the leading "/", which each round relies on: the cut at the end of the loop leaves
        // the next slash in front. "/a/b" gives two tokens, and "/" gives one empty token.
        pointer.remove_prefix(1);
        std::size_t slash = pointer.find('/');
        std::string_view raw = pointer.substr(0, slash);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Both escapes are decoded in a single pass, so "~01" becomes "~1" and is not decoded
            // again into "/". A "~" followed by anything else is kept.
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += raw[i];
            }
        }
        tokens.push_back(std::move(token));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    }
    return tokens;
}

// The member or element `token` names in `node`, if any.
template <typename Document>
Document* child(Document& node, const std::string& token) {
    if (node.is_object()) {
        auto found = node.find(token);
        return found == node.end() ? nullptr : &*found;
    }
    if (node.is_array()) {
        std::size_t index = 0;
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
        // Array indexes have one spelling: "0" and "10" pass, "01" does not. Together with the
        // check that the whole token was consumed, this also turns away "1x" and "-".
        bool canonical = !token.empty() && (token == "0" || token.front() != '0');
        if (error != std::errc() || end != token.data() + token.size() || !canonical ||
            index >= node.size()) {
            return nullptr;
        }
        return &node[index];
    }
    return nullptr;
}

// Follows `path` from `node` and gives null as soon as a step is missing; an empty path gives
// `node` itself.
template <typename Document>
Document* descend(Document* node, const Path& path) {
    for (const std::string& token : path) {
        if (node == nullptr) {
            return nullptr;
        }
        node = child(*node, token);
    }
    return node;
}

// A place in one of the preparer's documents. `document` is an index into `documents_`, so it
// stays valid when that vector grows, and `path` is relative to that document; `global` turns both
// into a path in the prepared document.
struct Location {
    std::size_t document = 0;
    Path path;
};

// Where a reference leads, or why it leads nowhere.
using Resolution = std::variant<Location, std::string>;

struct ReferenceSite {
    Location at;  // the object holding `$ref`
    // As written in the schema, kept for the messages.
    std::string reference;
    std::string base;  // the base URI its reference is resolved against
};

// Serves one schema and one call of `run`, which moves the results out. It keeps a reference to
// the schema, which must outlive it.
class Preparer {
public:
    Preparer(const Json& schema, Draft draft) : schema_(schema) {
        if (schema.is_object()) {
            // The member that holds copied meta-schemas must not hide one of
            // the schema's own.
            embedded_member_ = "$embedded-meta-schemas";
            // Adds underscores until the name is free: a schema that already has
            // "$embedded-meta-schemas" gets "$embedded-meta-schemas_". For a schema that is not an
            // object the name stays empty, which `resolve` takes to mean that nothing can be
            // embedded.
            while (schema.contains(embedded_member_)) {
                embedded_member_ += '_';
            }
        }
        documents_.push_back(Document{{}, draft, &schema});
        // Registers the root under the base that `run` starts its walk with, so that references
        // within a schema without an identifier find it.
        identified_.emplace("", Location{0, {}});
        // Lookups go to the plain copy, whose members are found in
        // logarithmic time; walks go through the schema, in member order.
        prepared_.document = plain_json(schema);
    }

    // The phases cannot be reordered: lookups need the identifiers from the first walk, and chains
    // can be followed only when every site has its resolution.
    PreparedSchema run() {
        Path root;
        walk(0, root, schema_, "");
        // Resolving walks what a reference leads to, which may add sites.
        for (std::size_t i = 0; i < sites_.size(); ++i) {
            // A copy, because `resolve` may append to `sites_` and so move its elements.
            ReferenceSite site = sites_[i];
            // One entry per site in the same order, so an index into `sites_` also serves for
            // `resolutions_`.
            resolutions_.push_back(resolve(site));
        }
        std::vector<std::optional<Resolution>> finals(sites_.size());
        for (std::size_t i = 0; i < sites_.size(); ++i) {
            const Resolution& final = final_resolution(i, finals);
            // The holder exists, since the copy has the same members as the walked documents and
            // no identifier has been erased yet.
            nlohmann::json* holder = descend(&prepared_.document, global(sites_[i].at));
            if (const auto* target = std::get_if<Location>(&final)) {
                (*holder)["$ref"] = reference_text(global(*target));
            } else {
                (*holder)["$ref"] = refusal_uri(prepared_.refusals.size());
                prepared_.refusals.push_back(std::get<std::string>(final));
            }
        }
        // Left in place, an identifier would change the base against which the rewritten "#…"
        // references are read. Those pointers already count from the root of the whole document.
        for (const Path& member : identifier_members_) {
            Path parent(member.begin(), member.end() - 1);
            descend(&prepared_.document, parent)->erase(member.back());
        }
        prepared_.patterns = std::move(patterns_);
        return std::move(prepared_);
    }

private:
    struct Document {
        Path prefix;  // where it sits in the prepared document
        Draft draft;
        const Json* value;
    };

    Path global(const Location& location) const {
        Path path = documents_[location.document].prefix;
        path.insert(path.end(), location.path.begin(), location.path.end());
        return path;
    }

    // `path` is shared by the recursion and must be as it was on return, hence the paired pushes
    // and pops. `base` is passed by value, so an identifier affects only its own subtree.
    void walk(std::size_t document, Path& path, const Json& node, std::string base) {
        if (!node.is_object()) {
            return;
        }
        Path here = global(Location{document, path});
        std::string key = pointer_text(here);
        // Each place is handled once, even when `resolve` later starts a walk that overlaps an
        // earlier one; otherwise its site and patterns would be recorded twice.
        if (!walked_.insert(key).second) {
            return;
        }
        auto reference = node.find("$ref");
        bool is_reference = reference != node.end() && reference->is_string();
        // Both spellings are noted for removal whatever the draft, and also beside `$ref`.
        for (const char* name : {"id", "$id"}) {
            auto found = node.find(name);
            if (found != node.end() && found->is_string()) {
                Path member = here;
                member.emplace_back(name);
                identifier_members_.push_back(std::move(member));
            }
        }
        // Beside `$ref` every other member is ignored, the identifier too.
        auto identifier = node.find(documents_[document].draft <= Draft::v4 ? "id" : "$id");
        if (!is_reference && identifier != node.end() && identifier->is_string()) {
            UriParts parts = split_fragment(resolve_uri_reference(base, identifier->get<std::string>()));
            // Without a fragment, or with an empty one, the identifier names a document;
            // "#address" names an anchor in the current one; a fragment that is a pointer
            // registers nothing. `emplace` keeps the first of two equal identifiers.
            if (!parts.fragment || parts.fragment->empty()) {
                identified_.emplace(parts.document, Location{document, path});
            } else if (!parts.fragment->starts_with('/')) {
                anchors_.emplace(parts.document + "#" + *parts.fragment, Location{document, path});
            }
            base = parts.document;
        }
        // Stored after the identifier has taken effect, for `resolve` to use when it walks from
        // here into a part not yet visited.
        base_inside_[key] = base;
        if (is_reference) {
            site_at_.emplace(key, sites_.size());
            sites_.push_back(ReferenceSite{Location{document, path}, reference->get<std::string>(), base});
        } else {
            collect_patterns(node, here);
        }
        // Members beside a `$ref` are walked too, as a pointer elsewhere may lead into them.
        for (const auto& [name, value] : node.items()) {
            path.push_back(name);
            if (contains(single_schema_keywords, name)) {
                walk(document, path, value, base);
            }
            if (contains(schema_array_keywords, name) && value.is_array()) {
                for (std::size_t i = 0; i < value.size(); ++i) {
                    path.push_back(std::to_string(i));
                    walk(document, path, value[i], base);
                    path.pop_back();
                }
            }
            if (contains(schema_map_keywords, name) && value.is_object()) {
                for (const auto& [member, schema] : value.items()) {
                    path.push_back(member);
                    walk(document, path, schema, base);
                    path.pop_back();
                }
            }
            path.pop_back();
        }
    }

    template <std::size_t N>
    static bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
        for (std::string_view candidate : names) {
            if (candidate == name) {
                return true;
            }
        }
        return false;
    }

    // Records each regular expression with its place, without compiling it. In "patternProperties"
    // the member names are the patterns; their values are schemas, which `walk` visits itself.
    void collect_patterns(const Json& node, const Path& here) {
        auto pattern = node.find("pattern");
        if (pattern != node.end() && pattern->is_string()) {
            Path where = here;
            where.emplace_back("pattern");
            patterns_.push_back(PatternSite{pattern->get<std::string>(), pointer_text(where)});
        }
        auto pattern_properties = node.find("patternProperties");
        if (pattern_properties != node.end() && pattern_properties->is_object()) {
            for (const auto& [name, schema] : pattern_properties->items()) {
                Path where = here;
                where.emplace_back("patternProperties");
                where.push_back(name);
                patterns_.push_back(PatternSite{name, pointer_text(where)});
            }
        }
    }

    // The document of a standard meta-schema, copied in on first use.
    std::size_t meta_schema_document(const MetaSchema& meta) {
        auto found = meta_documents_.find(meta.name);
        if (found != meta_documents_.end()) {
            return found->second;
        }
        auto value = platform::json::parse(meta.text);
        // Held by pointer so that the address stored in `documents_` survives growth of `owned_`.
        // Text that fails to parse counts as an empty object.
        owned_.push_back(std::make_unique<Json>(value ? std::move(*value) : Json::object()));
        const Json& document = *owned_.back();
        // Placed at the same path as the prefix recorded below, so that `global` leads to this
        // copy.
        prepared_.document[embedded_member_][std::string(meta.name)] = plain_json(document);
        std::size_t index = documents_.size();
        documents_.push_back(Document{{embedded_member_, std::string(meta.name)}, draft_of(document), &document});
        meta_documents_.emplace(meta.name, index);
        Path root;
        // Registers the meta-schema's own identifier and appends its references to `sites_`, where
        // the loop in `run` reaches them.
        walk(index, root, document, "");
        return index;
    }

    Resolution resolve(const ReferenceSite& site) {
        std::string where = pointer_text(global(site.at));
        std::string uri = resolve_uri_reference(site.base, site.reference);
        UriParts parts = split_fragment(uri);
        Location start;
        // The schema's own identifiers are tried first, so one that carries a standard URI takes
        // precedence over the built-in text.
        if (auto found = identified_.find(parts.document); found != identified_.end()) {
            start = found->second;
        } else if (const MetaSchema* meta = standard_meta_schema(parts.document);
                   meta != nullptr && !embedded_member_.empty()) {
            start = Location{meta_schema_document(*meta), {}};
        } else {
            return fmt::format(
                "$ref \"{}\" at {} refers to {}, a document outside this schema; remote references "
                "are not fetched",
                site.reference, where, parts.document);
        }
        std::string base = base_inside_[pointer_text(global(start))];
        Location target = start;
        if (parts.fragment && !parts.fragment->empty()) {
            if (parts.fragment->starts_with('/')) {
                // Percent-decoding comes before splitting into tokens, and "~" escapes are decoded
                // last: "#/definitions/a%7E1b" leads to the member "a/b".
                Path tokens = pointer_tokens(percent_decode(*parts.fragment));
                target.path.insert(target.path.end(), tokens.begin(), tokens.end());
                if (descend(&prepared_.document, global(target)) == nullptr) {
                    return fmt::format("$ref \"{}\" at {} refers to nothing: there is no {}", site.reference,
                                       where, pointer_text(global(target)));
                }
            } else {
                auto anchor = anchors_.find(parts.document + "#" + *parts.fragment);
                if (anchor == anchors_.end()) {
                    return fmt::format("$ref \"{}\" at {} refers to nothing: no schema is identified as {}",
                                       site.reference, where, uri);
                }
                target = anchor->second;
                base = base_inside_[pointer_text(global(target))];
            }
        }
        // A target outside the walked keywords is a schema all the same.
        if (!walked_.contains(pointer_text(global(target)))) {
            // `walk` needs a path it can modify. The dereference below relies on the lookup in the
            // plain copy having succeeded, since both hold the same members.
            Path path = target.path;
            walk(target.document, path, *descend(documents_[target.document].value, target.path), base);
        }
        return target;
    }

    // Where site `index` finally leads, through references to references;
    // a chain that comes back on itself leads nowhere.
    const Resolution& final_resolution(std::size_t index, std::vector<std::optional<Resolution>>& finals) {
        std::vector<std::size_t> chain;
        std::set<std::size_t> seen;
        std::size_t current = index;
        Resolution result;
        while (true) {
            // An earlier call already settled this site, so its answer holds for the whole chain.
            if (finals[current]) {
                result = *finals[current];
                break;
            }
            if (!seen.insert(current).second) {
                std::string cycle;
                // Leaves out the part before the loop: with sites 0, 1, 2 in the chain and 2
                // leading to 1, the text shows 1 -> 2 -> 1.
                auto first = std::find(chain.begin(), chain.end(), current);
                for (auto it = first; it != chain.end(); ++it) {
                    cycle += pointer_text(global(sites_[*it].at)) + " -> ";
                }
                cycle += pointer_text(global(sites_[current].at));
                result = fmt::format(
                    "references lead to each other in a cycle and never reach a schema: {}", cycle);
                break;
            }
            chain.push_back(current);
            const Resolution& step = resolutions_[current];
            const auto* target = std::get_if<Location>(&step);
            // A refusal further along the chain becomes the answer for every site that leads to
            // it.
            if (target == nullptr) {
                result = step;
                break;
            }
            // If the target itself holds a `$ref`, the chain goes on from that site; otherwise the
            // schema is reached.
            auto next = site_at_.find(pointer_text(global(*target)));
            if (next == site_at_.end()) {
                result = step;
                break;
            }
            current = next->second;
        }
        // All sites passed share the outcome, so no link is followed again in a later call.
        for (std::size_t site : chain) {
            finals[site] = result;
        }
        return *finals[index];
    }

    const Json& schema_;
    PreparedSchema prepared_;
    std::string embedded_member_;
    // Entry 0 is the schema itself; embedded meta-schemas follow in order of first use.
    std::vector<Document> documents_;
    std::vector<std::unique_ptr<Json>> owned_;
    std::map<std::string_view, std::size_t> meta_documents_;
    std::map<std::string, Location> identified_;  // document URI -> schema
    std::map<std::string, Location> anchors_;     // "URI#name" -> schema
    // Pointer text of a walked object -> base URI in force inside it.
    std::map<std::string, std::string> base_inside_;
    std::set<std::string> walked_;
    std::vector<ReferenceSite> sites_;
    std::vector<Resolution> resolutions_;
    // Pointer text of an object holding `$ref` -> its index in `sites_`.
    std::map<std::string, std::size_t> site_at_;
    std::vector<Path> identifier_members_;
    std::vector<PatternSite> patterns_;
};

}  // namespace

Draft draft_of(const Json& schema) {
    if (schema.is_object()) {
        auto found = schema.find("$schema");
        if (found != schema.end() && found->is_string()) {
            const auto& uri = found->get_ref<const std::string&>();
            // A substring test, so http, https and a trailing "#" are treated alike. A boolean
            // schema, a missing `$schema` or an unknown URI falls through to draft 7.
            if (uri.find("draft-03") != std::string::npos) {
                return Draft::v3;
            }
            if (uri.find("draft-04") != std::string::npos) {
                return Draft::v4;
            }
            if (uri.find("draft-06") != std::string::npos) {
                return Draft::v6;
            }
        }
    }
    return Draft::v7;
}

PreparedSchema prepare_schema(const Json& schema, Draft draft) {
    return Preparer(schema, draft).run();
}

std::string refusal_uri(std::size_t index) {
    return fmt::format("{}{}", refusal_scheme, index);
}

std::optional<std::size_t> refusal_index(std::string_view uri) {
    if (!uri.starts_with(refusal_scheme)) {
        return std::nullopt;
    }
    uri.remove_prefix(refusal_scheme.size());
    std::size_t index = 0;
    auto [end, error] = std::from_chars(uri.data(), uri.data() + uri.size(), index);
    // The number must fill the rest of the URI, so "3/x" or no digits at all gives no index.
    if (error != std::errc() || end != uri.data() + uri.size()) {
        return std::nullopt;
    }
    return index;
}

}  // namespace tavrin_core::domain::structured
