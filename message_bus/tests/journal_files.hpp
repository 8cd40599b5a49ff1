#pragma once

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "transport/error.hpp"
#include "transport/names.hpp"

// Small helpers to lay out and look at a journal directory by hand.

using test_support::read_bytes;

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline message_bus::transport::QueueName queue(std::string_view name)
{
    auto checked = message_bus::transport::check_queue_name(name);
    EXPECT_TRUE(checked) << name;
    return *checked;
}

inline message_bus::transport::DocumentName document(std::string_view name)
{
    auto checked = message_bus::transport::check_document_name(name);
    EXPECT_TRUE(checked) << name;
    return *checked;
}

// The value of a transport result that must have succeeded.
template <class T>
T ok(std::expected<T, message_bus::transport::Error> result)
{
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : T{};
}
