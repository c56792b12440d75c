// The bounded reading layer of the GPT-family container, over files written
// by gpt_fixture.py from the byte layout: every header shape, the
// vocabulary rules, records with their data, and a hostile table in which
// each file has one field corrupted or is cut short, refused with its
// message and without a read past the end.

#include "container-driver.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace legacy_gpt;
using namespace gpt_container_test;

struct file_entry {
    std::string name, shape, expect, message;
    int n_fields = 0;
    std::vector<int32_t> fields;
    std::vector<std::string> records; // "name n_dims type ne0 ne1 nbytes digest"
};

class GptContainer : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gpt-container-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const lantern_test::process_result run = lantern_test::run_process({ LANTERN_PYTHON, GPT_FIXTURE, dir_ });
        ASSERT_TRUE(run.ok()) << run;
        std::ifstream manifest(dir_ + "/manifest.txt");
        std::string line;
        while (std::getline(manifest, line)) {
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            if (kind == "file") {
                file_entry e;
                in >> e.name >> e.shape >> e.n_fields >> e.expect >> e.message;
                int32_t v;
                while (in >> v) {
                    e.fields.push_back(v);
                }
                files_.push_back(e);
            } else if (kind == "record") {
                files_.back().records.push_back(line.substr(7));
            }
        }
    }
    static void TearDownTestSuite() {
        lantern_test::remove_tree(dir_);
    }

    static std::string dir_;
    static std::vector<file_entry> files_;
};

std::string GptContainer::dir_;
std::vector<file_entry> GptContainer::files_;

TEST_F(GptContainer, ValidFilesOfEveryHeaderShape) {
    int valid = 0;
    for (const auto & f : files_) {
        if (f.expect != "ok") {
            continue;
        }
        ++valid;
        testing::internal::CaptureStderr();
        const read_outcome r = read_all(dir_ + "/" + f.name, f.shape, f.n_fields);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << f.name;
        ASSERT_TRUE(r.ok) << f.name;
        EXPECT_EQ(r.fields, f.fields) << f.name;
        EXPECT_EQ(r.records, f.records) << f.name;
        // ids in file order; a repeated text keeps its last id, the empty
        // and the zero-byte texts are entries like any other
        ASSERT_EQ(r.vocab.id_to_token.size(), 6u) << f.name;
        EXPECT_EQ(r.vocab.id_to_token.at(3), std::string("\0z", 2));
        EXPECT_EQ(r.vocab.id_to_token.at(4), "");
        EXPECT_EQ(r.vocab.token_to_id.size(), 5u);
        EXPECT_EQ(r.vocab.token_to_id.at("a"), 5);
        EXPECT_EQ(r.vocab.token_to_id.at(" the"), 2);
    }
    EXPECT_EQ(valid, 7);
}

TEST_F(GptContainer, HostileFilesAreRefusedWithTheirMessage) {
    int hostile = 0;
    for (const auto & f : files_) {
        if (f.expect != "fail") {
            continue;
        }
        ++hostile;
        std::string message = f.message;
        for (char & c : message) {
            c = c == '~' ? ' ' : c; // the manifest's spaces
        }
        testing::internal::CaptureStderr();
        const read_outcome r = read_all(dir_ + "/" + f.name, f.shape, f.n_fields);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.ok) << f.name;
        EXPECT_NE(err.find("test_load: "), std::string::npos) << f.name << ": " << err;
        EXPECT_NE(err.find(message), std::string::npos) << f.name << ": " << err;
    }
    EXPECT_EQ(hostile, 18);
}

TEST(GptContainerFile, ReadsAllOrNothing) {
    char path[] = "/tmp/gpt-container-file-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcdef", 6), 6);
    close(fd);
    container_file file;
    ASSERT_TRUE(file.open(path));
    char buf[8] = {};
    EXPECT_TRUE(file.read(buf, 4));
    EXPECT_EQ(file.remaining(), 2u);
    EXPECT_FALSE(file.read(buf, 3));
    EXPECT_EQ(file.remaining(), 2u);
    EXPECT_TRUE(file.read(buf, 2));
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(file.remaining(), 0u);
    std::remove(path);
    EXPECT_FALSE(file.open("/nonexistent/gpt-container"));
    EXPECT_FALSE(file.open("/tmp")); // a folder is no model file
}

} // namespace
