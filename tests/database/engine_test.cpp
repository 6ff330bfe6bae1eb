#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/engine/table.h"
#include "platform/text.h"
#include "tests/database/engine_test_support.h"

namespace dbr {
namespace {

using test::Backend;
using test::PgTestServer;
using test::TestDatabase;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSchema = R"SQL(
CREATE TABLE "Master.DB" ("Nr" AUTOINC, "Name" ALPHA(10), "Vorname" ALPHA(10), "Code" ALPHA(5),
                          "Tag" DATE);
CREATE INDEX "Master.DB/ByName" ON "Master.DB" (NOCASE("Name"), NOCASE("Vorname"));
CREATE INDEX "Master.DB/Code" ON "Master.DB" (NOCASE("Code"));
CREATE INDEX "Master.DB/TagDesc" ON "Master.DB" ("Tag" DESC, "Nr" DESC);
CREATE TABLE "Detail.DB" ("Id" AUTOINC, "MasterNr" LONG, "Text" ALPHA(8), "Kurz" SHORT,
    "Tag" DATE, "Zeit" TIME, "Stempel" DATETIME, "Notiz" MEMO(10), "Ja" LOGICAL, "Wert" FLOAT,
    "Max. Versuche" LONG, "Erledigt Zeit" DATETIME, "Ae-title" ALPHA(16));
CREATE INDEX "Detail.DB/ByMaster" ON "Detail.DB" ("MasterNr");
CREATE INDEX "Detail.DB/ByText" ON "Detail.DB" ("MasterNr", NOCASE("Text"));
)SQL";

// A master table on its name index and a detail table that follows it.
struct Tables {
    Tables(const SchemaCatalog& catalog, const DateFormat& format, const std::string& definition)
        : session("tcpSession", catalog, format),
          db(session, "testdb", "localDb"),
          master(session, "MasterTable"),
          detail(session, "DetailTable") {
        session.aliasLookup = [definition](std::string_view) { return definition; };
        master.DatabaseName = "localDb";
        master.TableName = "Master.DB";
        master.SetIndexName("byname");
        masterSource.SetDataSet(&master);
        detail.DatabaseName = "localDb";
        detail.TableName = "Detail.DB";
        detail.SetIndexName("ByMaster");
        detail.SetMasterSource(&masterSource, "Nr");
    }
    Session session;
    Database db;
    Table master;
    DataSource masterSource{"MasterSource"};
    Table detail;
};

class EngineTest : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        database = std::make_unique<TestDatabase>(GetParam());
        database->CreateTables(catalog);
        t = std::make_unique<Tables>(catalog, format, database->definition());
    }

    int AddMaster(Table& m, const std::string& name, const std::string& vorname,
                  const std::string& code, const std::string& tag = "") {
        m.Append();
        m.FieldByName("Name").SetAsString(name);
        m.FieldByName("Vorname").SetAsString(vorname);
        m.FieldByName("Code").SetAsString(code);
        m.FieldByName("Tag").SetAsString(tag);
        m.Post();
        return m.FieldByName("Nr").AsInteger();
    }
    void AddDetail(Table& d, const std::string& text) {
        d.Append();
        d.FieldByName("Text").SetAsString(text);
        d.Post();
    }
    static std::vector<std::string> Walk(Table& table, const std::string& field) {
        std::vector<std::string> seen;
        table.First();
        while (!table.Eof()) {
            seen.push_back(table.FieldByName(field).AsString());
            table.Next();
        }
        return seen;
    }

    SchemaCatalog catalog = SchemaCatalog::Parse(kSchema);
    DateFormat format{"dd.MM.yyyy", '.'};
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<Tables> t;
};

TEST_P(EngineTest, FieldTypesConvertAndAlphaTextIsCut) {
    Table& d = t->detail;
    d.Open();
    d.Append();
    d.FieldByName("text").SetAsString("abcdefghijkl");  // field names ignore case
    d.FieldByName("Kurz").SetAsInteger(-32768);
    d.FieldByName("Tag").SetAsString("05.03.2004");
    d.FieldByName("Zeit").SetAsString("13:45:07");
    d.FieldByName("Stempel").SetAsDateTime({{1999, 12, 31}, {23, 59, 58}});
    d.FieldByName("Notiz").SetLines({"SeriesUID=1.2.3", "Frames=0"});
    d.FieldByName("Ja").SetAsBoolean(true);
    d.FieldByName("Wert").SetAsFloat(2.5);
    d.FieldByName("Max. Versuche").SetAsString("7");
    d.FieldByName("Ae-title").SetAsString("STORESCP");
    EXPECT_THROW(d.FieldByName("Kurz").SetAsString("40000"), EngineError);
    EXPECT_THROW(d.FieldByName("Tag").SetAsString("31.02.2004"), EngineError);
    EXPECT_THROW(d.FieldByName("Id").SetAsInteger(5), EngineError);  // AutoInc is read-only
    d.Post();
    const int id = d.FieldByName("Id").AsInteger();
    EXPECT_GT(id, 0);

    d.Close();
    d.Open();
    ASSERT_TRUE(d.Locate("Id", {std::to_string(id)}));
    EXPECT_EQ(d.FieldByName("Text").AsString(), "abcdefgh");
    EXPECT_EQ(d.FieldByName("Text").Size(), 8);
    EXPECT_EQ(d.FieldByName("Kurz").AsInteger(), -32768);
    EXPECT_EQ(d.FieldByName("Tag").AsString(), "05.03.2004");
    EXPECT_EQ(d.FieldByName("Tag").AsDateTime().date, (Date{2004, 3, 5}));
    EXPECT_EQ(d.FieldByName("Zeit").AsString(), "13:45:07");
    EXPECT_EQ(d.FieldByName("Stempel").AsString(), "31.12.1999 23:59:58");
    EXPECT_EQ(d.FieldByName("Notiz").StoredValue(), "SeriesUID=1.2.3\r\nFrames=0\r\n");
    EXPECT_EQ(d.FieldByName("Notiz").Lines(),
              (std::vector<std::string>{"SeriesUID=1.2.3", "Frames=0"}));
    EXPECT_TRUE(d.FieldByName("Ja").AsBoolean());
    EXPECT_DOUBLE_EQ(d.FieldByName("Wert").AsFloat(), 2.5);
    EXPECT_EQ(d.FieldByName("max. versuche").AsInteger(), 7);
    EXPECT_EQ(d.FieldByName("Ae-title").AsString(), "STORESCP");
    EXPECT_EQ(d.FieldByName("Erledigt Zeit").Name(), "DetailTableErledigtZeit");
    EXPECT_TRUE(d.FieldByName("Erledigt Zeit").IsNull());

    // Emptying a text or a date empties the column.
    d.Edit();
    d.FieldByName("Text").SetAsString("");
    d.FieldByName("Tag").SetAsString("");
    d.Post();
    d.Refresh();
    EXPECT_TRUE(d.FieldByName("Text").IsNull());
    EXPECT_TRUE(d.FieldByName("Tag").IsNull());

    // AutoInc numbers are assigned by the table and grow.
    d.Append();
    d.Post();
    EXPECT_GT(d.FieldByName("Id").AsInteger(), id);
}

// Inserts one after the other write the fields each has, whatever the one before wrote,
// and each comes back as its own row, also in another order.
TEST_P(EngineTest, InsertsOfDifferentFieldsEachWriteTheirOwn) {
    Table& d = t->detail;
    d.Open();
    struct Insert {
        std::optional<std::string> text;
        std::optional<int> kurz;
    };
    const Insert inserts[] = {{"eins", 1}, {std::nullopt, 2}, {"drei", std::nullopt},
                              {"vier", 4}, {"vier", 4},       {std::nullopt, std::nullopt}};
    std::vector<int> ids;
    for (size_t i = 0; i < std::size(inserts); ++i) {
        if (i == 3)
            d.SetIndexName("ByText");  // in another order from here on
        d.Append();
        if (inserts[i].text)
            d.FieldByName("Text").SetAsString(*inserts[i].text);
        if (inserts[i].kurz)
            d.FieldByName("Kurz").SetAsInteger(*inserts[i].kurz);
        d.Post();
        EXPECT_EQ(d.FieldByName("Text").AsString(), inserts[i].text.value_or("")) << i;
        ids.push_back(d.FieldByName("Id").AsInteger());
    }
    auto conn = database->Connect();
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto rows = conn->Query(
            "SELECT \"Text\", \"Kurz\" FROM \"Detail.DB\" WHERE \"Id\" = " + conn->Placeholder(1),
            {SqlValue(int64_t{ids[i]})});
        ASSERT_EQ(rows.size(), 1u) << i;
        // (A text field left unset is stored empty.)
        EXPECT_EQ(rows[0][0].value_or("-"), inserts[i].text.value_or("")) << i;
        EXPECT_EQ(rows[0][1],
                  inserts[i].kurz ? std::optional(std::to_string(*inserts[i].kurz)) : std::nullopt)
            << i;
    }
}

// Locates of the same fields one after the other find by their own values, null or not,
// each the first match in the table's order at the time.
TEST_P(EngineTest, LocatesOfTheSameFieldsFollowTheirValuesAndTheOrder) {
    Table& m = t->master;
    m.Open();
    AddMaster(m, "Berg", "Anna", "X", "05.03.2004");
    AddMaster(m, "Adam", "Bert", "X", "");  // no date
    AddMaster(m, "Cruz", "Cleo", "Y", "01.01.2000");
    struct Case {
        const char* index;
        const char* fields;
        std::string value;
        const char* found;  // null: none
    };
    const Case cases[] = {
        {"ByName", "Code", "x", "Adam"},
        {"TagDesc", "Code", "x", "Berg"},
        {"ByName", "Code", "x", "Adam"},
        {"ByName", "Tag", "05.03.2004", "Berg"},
        {"ByName", "Tag", "", "Adam"},
        {"ByName", "Tag", "01.01.2000", "Cruz"},
        {"ByName", "Tag", "02.02.2002", nullptr},
        {"ByName", "Tag", "", "Adam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " " + c.fields + " " + c.value);
        m.SetIndexName(c.index);
        const bool found = m.Locate(c.fields, {c.value}, LocateOptions{true});
        EXPECT_EQ(found, c.found != nullptr);
        if (found && c.found) {
            EXPECT_EQ(m.FieldByName("Name").AsString(), c.found);
        }
    }
    EXPECT_THROW(m.Locate("Name;Vorname", {"Adam"}), EngineError);
    EXPECT_THROW(m.Locate("Name", {"Adam", "Bert"}), EngineError);
}

TEST_P(EngineTest, StatesAndRecordEventsInOrder) {
    Table& m = t->master;
    std::vector<std::string> events;
    m.BeforeInsert = [&](Table& x) {
        events.push_back("BeforeInsert:" +
                         std::string(x.State() == DataSetState::Browse ? "browse" : "?"));
    };
    m.OnNewRecord = [&](Table& x) {
        events.push_back("NewRecord");
        x.FieldByName("Code").SetAsString("NEW");
    };
    m.BeforePost = [&](Table&) { events.push_back("BeforePost"); };
    m.AfterPost = [&](Table& x) {
        events.push_back("AfterPost:" +
                         std::string(x.State() == DataSetState::Browse ? "browse" : "?"));
    };
    m.AfterOpen = [&](Table&) { events.push_back("AfterOpen"); };
    EXPECT_EQ(m.State(), DataSetState::Inactive);
    EXPECT_THROW(m.FieldByName("Name").AsString(), EngineError);
    m.Open();
    EXPECT_EQ(m.State(), DataSetState::Browse);
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_TRUE(m.Eof());
    m.Append();
    EXPECT_EQ(m.State(), DataSetState::Insert);
    EXPECT_FALSE(m.Modified());  // the new-record event's values do not count as changes
    m.FieldByName("Name").SetAsString("Muster");
    m.Post();
    EXPECT_EQ(events, (std::vector<std::string>{"AfterOpen", "BeforeInsert:browse", "NewRecord",
                                                "BeforePost", "AfterPost:browse"}));
    EXPECT_EQ(m.FieldByName("Code").AsString(), "NEW");

    EXPECT_THROW(m.FieldByName("Name").SetAsString("x"), EngineError);  // browse state
    m.Edit();
    EXPECT_EQ(m.State(), DataSetState::Edit);
    m.FieldByName("Name").SetAsString("Changed");
    m.Cancel();
    EXPECT_EQ(m.FieldByName("Name").AsString(), "Muster");

    // Moving with a modified row posts it; with an unmodified new row drops it.
    m.Edit();
    m.FieldByName("Name").SetAsString("Posted");
    m.First();
    EXPECT_EQ(m.State(), DataSetState::Browse);
    m.Append();
    m.Refresh();
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"Posted"}));

    // A failing before-post keeps the row in edit state and writes nothing.
    m.BeforePost = [](Table&) { throw EngineError("refused"); };
    m.Edit();
    m.FieldByName("Name").SetAsString("Never");
    EXPECT_THROW(m.Post(), EngineError);
    EXPECT_EQ(m.State(), DataSetState::Edit);
    m.Cancel();
    m.Close();
    m.BeforePost = nullptr;
    m.Open();
    EXPECT_EQ(m.FieldByName("Name").AsString(), "Posted");
}

TEST_P(EngineTest, DetailFollowsItsMaster) {
    Table& m = t->master;
    Table& d = t->detail;
    m.Open();
    d.Open();
    const int a = AddMaster(m, "Alpha", "", "A");
    d.Append();  // the link field takes the master's key
    EXPECT_EQ(d.FieldByName("MasterNr").AsInteger(), a);
    d.FieldByName("Text").SetAsString("a2");
    d.Post();
    AddDetail(d, "a1");
    const int b = AddMaster(m, "Beta", "", "B");
    EXPECT_TRUE(d.IsEmpty());  // the new master has no details yet
    AddDetail(d, "b1");

    ASSERT_TRUE(m.Locate("Nr", {std::to_string(a)}));
    EXPECT_EQ(Walk(d, "Text"), (std::vector<std::string>{"a2", "a1"}));  // index order: key
    d.SetIndexName("ByText");
    EXPECT_EQ(Walk(d, "Text"), (std::vector<std::string>{"a1", "a2"}));
    m.Next();
    EXPECT_EQ(m.FieldByName("Nr").AsInteger(), b);
    EXPECT_EQ(d.FieldByName("Text").AsString(), "b1");
    EXPECT_EQ(d.FieldByName("MasterNr").AsInteger(), b);

    // With notification suspended the detail stays; resuming brings it along.
    m.DisableControls();
    m.First();
    EXPECT_EQ(d.FieldByName("Text").AsString(), "b1");
    m.EnableControls();
    EXPECT_EQ(d.FieldByName("Text").AsString(), "a1");

    // A cancelled range shows every row until the master moves.
    d.CancelRange();
    EXPECT_EQ(Walk(d, "Text").size(), 3u);
    m.Next();
    EXPECT_EQ(Walk(d, "Text"), (std::vector<std::string>{"b1"}));

    // A master in insert state has no rows of its own.
    m.Append();
    EXPECT_TRUE(d.IsEmpty());
    m.Cancel();
    EXPECT_FALSE(d.IsEmpty());
}

TEST_P(EngineTest, LocateOnSeveralFieldsIgnoringCaseTakesFirstInIndexOrder) {
    Table& m = t->master;
    m.Open();
    AddMaster(m, "MUSTER", "Erika", "C3");
    const int second = AddMaster(m, "Muster", "ERIKA", "B2");
    AddMaster(m, "Muster", "", "A1");
    AddMaster(m, "Other", "Erika", "A0");
    m.SetIndexFieldNames("Code");
    EXPECT_EQ(m.IndexName(), "");

    struct Case {
        std::string fields;
        std::vector<std::string> values;
        bool caseInsensitive;
        std::string expectedCode;  // "" = not found
    };
    const Case cases[] = {
        {"Name;Vorname", {"muster", "erika"}, true, "B2"},  // first of two in Code order
        {"Name;Vorname", {"muster", "erika"}, false, ""},
        {"Name;Vorname", {"Muster", "ERIKA"}, false, "B2"},
        {"Name;Vorname", {"MUSTER", ""}, true, "A1"},  // an empty value matches an empty column
        {"name;vorname;code", {"muster", "erika", "c3"}, true, "C3"},
        {"Name", {"Nobody"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields + " " + c.values[0]);
        ASSERT_TRUE(m.Locate("Nr", {std::to_string(second)}));
        const bool found = m.Locate(c.fields, c.values, LocateOptions{c.caseInsensitive});
        EXPECT_EQ(found, !c.expectedCode.empty());
        // Not found leaves the cursor where it was.
        EXPECT_EQ(m.FieldByName("Code").AsString(), found ? c.expectedCode : "B2");
    }
}

TEST_P(EngineTest, IndexSwitchingKeepsTheRowAndWalksInOrderAcrossWindows) {
    Table& m = t->master;
    m.Open();
    // More rows than one read-ahead window, with equal and missing dates.
    for (int i = 0; i < 70; ++i) {
        std::string tag =
            i % 10 == 0 ? "" : std::string("0") + std::to_string(1 + i % 9) + ".01.2000";
        AddMaster(m, std::string("N") + std::to_string(100 + i), "", std::to_string(1000 - i), tag);
    }
    auto names = Walk(m, "Name");
    ASSERT_EQ(names.size(), 70u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    m.Locate("Name", {"N150"});
    m.SetIndexFieldNames("Code");
    EXPECT_EQ(m.IndexFieldNames(), "Code");
    EXPECT_EQ(m.FieldByName("Name").AsString(), "N150");  // the cursor stays on its row
    auto codes = Walk(m, "Code");
    ASSERT_EQ(codes.size(), 70u);
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));

    // Descending on a column with empty dates: newest first, empty dates last, ties by
    // the key descending.
    m.SetIndexName("tagdesc");
    EXPECT_EQ(m.IndexFieldNames(), "");
    std::vector<std::pair<std::string, int>> rows;
    m.First();
    while (!m.Eof()) {
        rows.emplace_back(m.FieldByName("Tag").StoredValue().value_or(""),
                          m.FieldByName("Nr").AsInteger());
        m.Next();
    }
    ASSERT_EQ(rows.size(), 70u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& [tagA, nrA] = rows[i - 1];
        const auto& [tagB, nrB] = rows[i];
        if (tagA == tagB) {
            EXPECT_GT(nrA, nrB);
        } else {
            EXPECT_TRUE(tagB.empty() || tagA > tagB) << tagA << " before " << tagB;
            EXPECT_FALSE(tagA.empty());
        }
    }
    // Ascending on the same column: empty dates first.
    m.SetIndexFieldNames("Tag");
    m.First();
    EXPECT_TRUE(m.FieldByName("Tag").IsNull());
    EXPECT_THROW(m.SetIndexName("NoSuchIndex"), EngineError);
    EXPECT_EQ(m.IndexFieldNames(), "Tag");
}

TEST_P(EngineTest, OtherConnectionsSeePostsAtOnceAndRefreshSeesTheirs) {
    Table& m = t->master;
    m.Open();
    AddMaster(m, "First", "", "1");

    // A separate process with its own connection finds the row that was just posted.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        try {
            Tables other(catalog, format, database->definition());
            other.master.Open();
            if (other.master.Locate("Name", {"First"})) {
                other.master.Edit();
                other.master.FieldByName("Vorname").SetAsString("FromChild");
                other.master.Post();
                code = 0;
            }
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    m.Refresh();
    EXPECT_EQ(m.FieldByName("Vorname").AsString(), "FromChild");

    // A row that another connection deleted: refresh moves on to the next row.
    AddMaster(m, "Second", "", "2");
    m.Locate("Name", {"First"});
    database->Connect()->ExecuteScript(R"(DELETE FROM "Master.DB" WHERE "Name" = 'First')");
    m.Refresh();
    EXPECT_EQ(m.FieldByName("Name").AsString(), "Second");
    // An edit of a deleted row fails and says so.
    database->Connect()->ExecuteScript(R"(DELETE FROM "Master.DB")");
    m.Edit();
    m.FieldByName("Code").SetAsString("x");
    EXPECT_THROW(m.Post(), EngineError);
}

TEST_P(EngineTest, TransactionGroupsPostsAllOrNothing) {
    Table& m = t->master;
    m.Open();
    {
        Transaction tx(t->db);
        AddMaster(m, "Kept1", "", "1");
        AddMaster(m, "Kept2", "", "2");
        tx.Commit();
    }
    try {
        Transaction tx(t->db);
        AddMaster(m, "Lost1", "", "3");
        m.Append();
        m.FieldByName("Name").SetAsString("Lost2");
        throw EngineError("step failed");
    } catch (const EngineError&) {
    }
    m.Cancel();
    m.Refresh();
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"Kept1", "Kept2"}));

    // A nested roll back makes the outer commit fail and roll back.
    Transaction outer(t->db);
    AddMaster(m, "Lost3", "", "4");
    { Transaction inner(t->db); }
    EXPECT_THROW(outer.Commit(), EngineError);
    EXPECT_EQ(Walk(m, "Name").size(), 2u);
}

TEST_P(EngineTest, RecordCountFollowsTheDetailRangeAndAReadTransactionKeepsItsSnapshot) {
    Table& m = t->master;
    Table& d = t->detail;
    m.Open();
    d.Open();
    const int a = AddMaster(m, "Alpha", "", "A");
    AddDetail(d, "a1");
    AddDetail(d, "a2");
    AddMaster(m, "Beta", "", "B");
    AddDetail(d, "b1");
    AddMaster(m, "Gamma", "", "C");  // no details
    EXPECT_EQ(m.RecordCount(), 3);
    EXPECT_EQ(d.RecordCount(), 0);  // the current master is Gamma
    ASSERT_TRUE(m.Locate("Nr", {std::to_string(a)}));
    EXPECT_EQ(d.RecordCount(), 2);  // counted right after the master moved
    d.CancelRange();
    EXPECT_EQ(d.RecordCount(), 3);

    // Inside a read transaction a row another connection adds is not seen; after it, it is.
    {
        ReadTransaction snapshot(t->db);
        EXPECT_EQ(m.RecordCount(), 3);
        database->Connect()->ExecuteScript(R"(INSERT INTO "Master.DB" ("Name") VALUES ('New'))");
        EXPECT_EQ(m.RecordCount(), 3);
        EXPECT_THROW(ReadTransaction(t->db), EngineError);
    }
    EXPECT_EQ(m.RecordCount(), 4);
}

// A transaction that holds the writer lock keeps every other one of any connection
// waiting: past the busy timeout that one fails and leaves nothing open, and once the
// holder has ended, it gets the lock.
TEST_P(EngineTest, WriterTransactionsRunOneAtATime) {
    Table& m = t->master;
    m.Open();
    Tables other(catalog, format, database->definition());
    other.session.busyTimeoutMs = 200;
    other.master.Open();
    {
        Transaction holder(t->db, Transaction::Locking::Writer);
        AddMaster(m, "Held", "", "1");
        EXPECT_THROW(Transaction(other.db, Transaction::Locking::Writer), EngineError);
        EXPECT_FALSE(other.db.InTransaction());
        holder.Commit();
    }
    Transaction second(other.db, Transaction::Locking::Writer);
    AddMaster(other.master, "Second", "", "2");
    EXPECT_FALSE(second.Aborted());
    second.Commit();
    m.Refresh();
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"Held", "Second"}));
}

// A station that takes the writer lock again and again, each time for a while, lets a
// station that waits for it in (well within its busy timeout), instead of taking it back
// at once every time.
TEST_P(EngineTest, AWriterTakingTheLockAgainAndAgainLetsAWaitingOneIn) {
    auto first = database->Connect();
    auto second = database->Connect();
    std::atomic<bool> secondDone{false};
    std::thread holder([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        try {
            while (!secondDone && std::chrono::steady_clock::now() < end) {
                first->BeginLocked();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                first->Commit();
            }
        } catch (const EngineError&) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool got = false;
    try {
        second->BeginLocked();
        got = true;
    } catch (const EngineError&) {
    }
    secondDone = true;
    if (got)
        second->Commit();
    holder.join();
    EXPECT_TRUE(got) << "the waiting station never got the lock";
}

// A statement that fails inside a transaction in a way that aborts it (on PostgreSQL any
// failure does) makes the commit fail and roll back: nothing of it is taken for written.
TEST_P(EngineTest, CommitOfAnAbortedTransactionFails) {
    Table& m = t->master;
    m.Open();
    Transaction tx(t->db, Transaction::Locking::Writer);
    AddMaster(m, "Row", "", "1");
    try {
        t->db.Connection().Query("SELECT no_such_column FROM \"Master.DB\"", {});
    } catch (const EngineError&) {
    }
    if (GetParam() == Backend::PostgreSQL) {
        EXPECT_TRUE(tx.Aborted());
        EXPECT_THROW(tx.Commit(), EngineError);
        EXPECT_EQ(Walk(m, "Name"), std::vector<std::string>());
    } else {
        // SQLite keeps the transaction after a failed statement.
        EXPECT_FALSE(tx.Aborted());
        tx.Commit();
        EXPECT_EQ(Walk(m, "Name"), std::vector<std::string>{"Row"});
    }
}

TEST_P(EngineTest, OpenFailsWithTheEnginesMessage) {
    Table missing(t->session, "MissingTable");
    missing.DatabaseName = "localDb";
    missing.TableName = "Missing.DB";
    try {
        missing.Open();
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "Table does not exist. Table: Missing.DB");
    }
    EXPECT_FALSE(missing.Active());

    Table noAlias(t->session, "NoAlias");
    noAlias.DatabaseName = "unknownAlias";
    noAlias.TableName = "Master.DB";
    t->session.aliasLookup = [](std::string_view) { return std::nullopt; };
    EXPECT_THROW(noAlias.Open(), EngineError);

    Table badField(t->session, "BadField");
    badField.DatabaseName = "localDb";
    badField.TableName = "Master.DB";
    badField.AddField("BadFieldNope", "Nope");
    EXPECT_THROW(badField.Open(), EngineError);
}

// A writer transaction with keys excludes, where the database can tell keys apart
// (PostgreSQL), only those that share a key; on SQLite every writer excludes every other.
TEST_P(EngineTest, WriterTransactionsWithKeysExcludeWhereTheDatabaseCanTellThemApart) {
    Tables other(catalog, format, database->definition());
    other.session.busyTimeoutMs = 200;
    Transaction holder(t->db, Transaction::Locking::Writer, {1, 2});
    if (GetParam() == Backend::PostgreSQL) {
        Transaction second(other.db, Transaction::Locking::Writer, {3});
        EXPECT_FALSE(second.Aborted());
        second.Commit();
    } else {
        EXPECT_THROW(Transaction(other.db, Transaction::Locking::Writer, {3}), EngineError);
    }
    EXPECT_THROW(Transaction(other.db, Transaction::Locking::Writer, {2}), EngineError);
    EXPECT_FALSE(other.db.InTransaction());
    holder.Commit();
    Transaction after(other.db, Transaction::Locking::Writer, {2});
    after.Commit();
}

// Statements that fail on their own leave the connection whole: it is not broken, has
// no fault message, and goes on.
TEST_P(EngineTest, FailedStatementsDoNotBreakTheConnection) {
    SqlConnection& c = t->db.Connection();
    c.ExecuteScript(
        "CREATE TABLE u (k INTEGER PRIMARY KEY, v VARCHAR(3) NOT NULL"
        " CHECK (length(v) <= 3))");
    const std::string insert =
        "INSERT INTO u (k, v) VALUES (" + c.Placeholder(1) + ", " + c.Placeholder(2) + ")";
    c.Query(insert, {SqlValue(int64_t{1}), SqlValue(std::string("a"))});
    Tables other(catalog, format, database->definition());
    other.session.busyTimeoutMs = 100;

    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"syntax error", [&] { c.Query("SELEC 1", {}); }},
        {"unique violation",
         [&] {
             c.Query(insert, {SqlValue(int64_t{1}), SqlValue(std::string("b"))});
         }},
        {"value too long",
         [&] {
             c.Query(insert, {SqlValue(int64_t{2}), SqlValue(std::string("abcd"))});
         }},
        {"not null",
         [&] {
             c.Query(insert, {SqlValue(int64_t{3}), SqlValue()});
         }},
        {"writer lock wait timed out",
         [&] {
             Transaction holder(t->db, Transaction::Locking::Writer);
             Transaction waiter(other.db, Transaction::Locking::Writer);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_THROW(k.run(), EngineError);
        EXPECT_FALSE(t->db.Broken());
        EXPECT_EQ(t->db.FaultMessage(), "");
        EXPECT_FALSE(other.db.Broken());
        EXPECT_EQ(other.db.FaultMessage(), "");
        EXPECT_EQ(c.Query("SELECT count(*) FROM u", {})[0][0], "1");
    }
}

// A reconnect drops the open transaction and what it wrote; open tables go on with the
// new connection. A reconnect that fails leaves the database closed, and its next use
// connects again.
TEST_P(EngineTest, ReconnectEndsTheTransactionAndOpenTablesGoOn) {
    EXPECT_FALSE(t->db.Broken());
    EXPECT_EQ(t->db.FaultMessage(), "");
    EXPECT_LE(t->db.LockFreeUntil(), Clock::now());
    Table& m = t->master;
    m.Open();
    AddMaster(m, "Before", "", "1");
    Transaction tx(t->db, Transaction::Locking::Writer);
    AddMaster(m, "Lost", "", "2");
    t->db.Reconnect();
    EXPECT_TRUE(t->db.Connected());
    EXPECT_FALSE(t->db.InTransaction());
    EXPECT_THROW(tx.Commit(), EngineError);
    ASSERT_TRUE(m.Locate("Name", {"Before"}));
    AddMaster(m, "After", "", "3");
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"After", "Before"}));

    const auto aliasLookup = t->session.aliasLookup;
    t->session.aliasLookup = [](std::string_view) { return "sqlite:/nonexistent/archive.sqlite"; };
    EXPECT_THROW(t->db.Reconnect(), EngineError);
    EXPECT_FALSE(t->db.Connected());
    EXPECT_FALSE(t->db.Broken());
    t->session.aliasLookup = aliasLookup;
    m.Refresh();
    EXPECT_TRUE(t->db.Connected());
    AddMaster(m, "Later", "", "4");
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"After", "Before", "Later"}));
}

// A read snapshot or read batch whose connection was made again ends with nothing of the
// new connection's: a transaction begun on it meanwhile commits what it wrote.
TEST_P(EngineTest, ReadsOfAReconnectedDatabaseEndWithoutTouchingTheNewConnection) {
    Table& m = t->master;
    m.Open();
    std::optional<ReadTransaction> snapshot(std::in_place, t->db);
    std::optional<ReadBatch> batch(std::in_place, t->db);
    EXPECT_EQ(m.RecordCount(), 0);
    t->db.Reconnect();
    Transaction tx(t->db, Transaction::Locking::Writer);
    AddMaster(m, "Kept", "", "1");
    batch.reset();
    snapshot.reset();
    EXPECT_TRUE(t->db.InTransaction());
    EXPECT_FALSE(tx.Aborted());
    tx.Commit();
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"Kept"}));
}

// Rows in key order, a page at a time: negative keys too (no start value is assumed to
// lie below every key), rows without a key left out, and a last page that is full.
TEST_P(EngineTest, ReadInKeyOrderPagesThroughEveryKeyedRow) {
    auto conn = database->Connect();
    conn->ExecuteScript("CREATE TABLE \"Paged\" (\"K\" BIGINT, \"V\" TEXT)");
    for (const char* row : {"(5, 'e')", "(-2147483648, 'min')", "(-7, 'a')", "(NULL, 'none')",
                            "(3, 'c')", "(9000000000, 'big')"})
        conn->ExecuteScript(std::string("INSERT INTO \"Paged\" VALUES ") + row);
    for (const std::size_t pageRows : {std::size_t(2), std::size_t(5), std::size_t(100)}) {
        SCOPED_TRACE(pageRows);
        std::vector<std::string> values;
        std::vector<std::size_t> pages;
        ReadInKeyOrder(*conn, "Paged", {"K", "V"}, 0, pageRows, [&](std::vector<SqlRow>& page) {
            pages.push_back(page.size());
            for (const SqlRow& row : page)
                values.push_back(row[1].value_or("NULL"));
        });
        EXPECT_EQ(values, (std::vector<std::string>{"min", "a", "c", "e", "big"}));
        EXPECT_LE(pages.size(), 5 / pageRows + 1);
        for (const std::size_t size : pages)
            EXPECT_LE(size, pageRows);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineTest,
                         testing::Values(Backend::SQLite, Backend::PostgreSQL), test::BackendName);

class PgEngineTest : public EngineTest {};

// A connection whose server process was ended fails its next statement and is broken,
// with the server's message, until it is made again; the open tables then go on.
TEST_P(PgEngineTest, AConnectionEndedByTheServerIsBrokenUntilReconnected) {
    Table& m = t->master;
    m.Open();
    AddMaster(m, "Before", "", "1");
    const auto pid = t->db.Connection().Query("SELECT pg_backend_pid()", {});
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_EQ(PgTestServer::Shared().Execute(
                  database->name(), "SELECT pg_terminate_backend(" + *pid[0][0] + ", 10000)"),
              "t");
    EXPECT_THROW(t->db.Connection().Query("SELECT 1", {}), EngineError);
    EXPECT_TRUE(t->db.Broken());
    const std::string fault = t->db.FaultMessage();
    EXPECT_NE(fault.find("terminating connection due to administrator command"), std::string::npos)
        << fault;
    // It stays broken, with the message of the failure that broke it.
    EXPECT_THROW(m.Refresh(), EngineError);
    EXPECT_TRUE(t->db.Broken());
    EXPECT_EQ(t->db.FaultMessage(), fault);

    t->db.Reconnect();
    EXPECT_FALSE(t->db.Broken());
    EXPECT_EQ(t->db.FaultMessage(), "");
    ASSERT_TRUE(m.Locate("Name", {"Before"}));
    AddMaster(m, "After", "", "2");
    EXPECT_EQ(Walk(m, "Name"), (std::vector<std::string>{"After", "Before"}));
}

// Writers with keys: each pair of key sets, the second taken while the first is held,
// either holds at the same time or waits (here: fails at its lock timeout), whether the
// locks are taken at BEGIN or with the first statement. A writer without keys excludes
// every other. A waiter that failed has no transaction left open.
TEST_P(PgEngineTest, WriterLocksWithKeysExcludeOnlyWritersWithACommonKey) {
    auto holder = OpenPostgres(database->definition(), std::nullopt, 200);
    auto waiter = OpenPostgres(database->definition(), std::nullopt, 200);
    struct Case {
        std::vector<int64_t> held, wanted;
        bool together;
    };
    const Case cases[] = {
        {{1, 2}, {3, 4}, true},
        {{5, 5}, {6, -6}, true},
        {{-1, INT32_MIN}, {0, INT32_MAX}, true},
        {{1, 2}, {2, 9}, false},
        {{-7}, {-7}, false},
        {{int64_t{1} << 40}, {int64_t{1} << 40, 3}, false},
        {{}, {7}, false},
        {{7}, {}, false},
        {{}, {}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.held) + " then " + testing::PrintToString(k.wanted));
        holder->BeginLocked(k.held);
        bool got = false;
        try {
            waiter->BeginLocked(k.wanted);
            got = true;
            waiter->Commit();
        } catch (const EngineError&) {
            EXPECT_FALSE(waiter->TransactionAborted());
        }
        EXPECT_EQ(got, k.together);
        // Locks sent with the first statement: that statement waits, or fails and leaves
        // the transaction aborted until its rollback.
        waiter->BeginLockedWithNext(k.wanted);
        try {
            EXPECT_EQ(waiter->Query("SELECT 1", {}).size(), 1u);
            EXPECT_TRUE(k.together);
            waiter->Commit();
        } catch (const EngineError&) {
            EXPECT_FALSE(k.together);
            EXPECT_TRUE(waiter->TransactionAborted());
            waiter->Rollback();
        }
        EXPECT_FALSE(waiter->TransactionAborted());
        holder->Commit();
        // Once the holder is gone, the waiter gets its locks, either way.
        waiter->BeginLocked(k.wanted);
        waiter->Commit();
        waiter->BeginLockedWithNext(k.wanted);
        EXPECT_EQ(waiter->Query("SELECT 1", {}).size(), 1u);
        waiter->Commit();
    }
}

// Two writers that take overlapping key sets again and again, given in different orders,
// never wait for each other in a circle (the server would end one of them).
TEST_P(PgEngineTest, WritersWithOverlappingKeysDoNotDeadlock) {
    struct Case {
        std::vector<int64_t> first, second;
    };
    const Case cases[] = {
        {{1, 2, 3}, {3, 2, 1}},
        {{10, 20}, {20, 10, 30}},
        // Keys that order one way and whose locks order the other way.
        {{1, 2}, {2, int64_t{1} << 32}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.first) + " and " + testing::PrintToString(k.second));
        std::atomic<int> failures{0};
        std::string failure;
        std::mutex failureMutex;
        auto run = [&](const std::vector<int64_t>& keys) {
            auto conn = OpenPostgres(database->definition(), std::nullopt, 20000);
            for (int i = 0; i < 150 && failures == 0; ++i) {
                try {
                    conn->BeginLocked(keys);
                    conn->Query("SELECT pg_sleep(0.0005)", {});
                    conn->Commit();
                } catch (const EngineError& e) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    failure = e.what();
                    ++failures;
                }
            }
        };
        std::thread a(run, k.first);
        std::thread b(run, k.second);
        a.join();
        b.join();
        EXPECT_EQ(failures, 0) << failure;
    }
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PgEngineTest, testing::Values(Backend::PostgreSQL),
                         test::BackendName);

class SqliteEngineTest : public EngineTest {};

// A write that fails because the database's files cannot grow breaks the connection, with
// the system's reason, until it is made again; the open tables then go on. (In a child
// process: the file size limit is the process's.)
TEST_P(SqliteEngineTest, AFileThatCannotGrowBreaksTheConnectionUntilReconnected) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        auto put = [&](const std::string& key, const std::string& value) {
            report += key + "=" + value + "\n";
        };
        try {
            signal(SIGXFSZ, SIG_IGN);
            Tables child(catalog, format, database->definition());
            Table& m = child.master;
            m.Open();
            AddMaster(m, "Before", "", "1");
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit unlimited = limit;
            limit.rlim_cur = 0;
            setrlimit(RLIMIT_FSIZE, &limit);
            try {
                Transaction tx(child.db, Transaction::Locking::Writer);
                AddMaster(m, "Lost", "", "2");
                tx.Commit();
                put("posted", "yes");
            } catch (const EngineError& e) {
                put("posted", std::string("no: ") + e.what());
            }
            m.Cancel();
            put("broken", child.db.Broken() ? "1" : "0");
            put("fault", child.db.FaultMessage());
            setrlimit(RLIMIT_FSIZE, &unlimited);
            put("brokenOnceTheFileCanGrow", child.db.Broken() ? "1" : "0");
            child.db.Reconnect();
            put("brokenAfterReconnect", child.db.Broken() ? "1" : "0");
            put("faultAfterReconnect", child.db.FaultMessage());
            if (!m.Locate("Name", {"Before"}))
                put("error", "the row written before is not found");
            AddMaster(m, "After", "", "3");
            std::string names;
            for (const std::string& name : Walk(m, "Name"))
                names += name + ",";
            put("names", names);
        } catch (const std::exception& e) {
            put("error", e.what());
        }
        [[maybe_unused]] const auto written = write(fds[1], report.data(), report.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    SCOPED_TRACE(report);
    std::map<std::string, std::string> found;
    for (size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = report.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            found[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(found.count("error"), 0u);
    EXPECT_TRUE(found["posted"].starts_with("no: "));
    EXPECT_EQ(found["broken"], "1");
    EXPECT_NE(found["fault"].find("File too large"), std::string::npos);
    EXPECT_EQ(found["brokenOnceTheFileCanGrow"], "1");
    EXPECT_EQ(found["brokenAfterReconnect"], "0");
    EXPECT_EQ(found["faultAfterReconnect"], "");
    EXPECT_EQ(found["names"], "After,Before,");
}

INSTANTIATE_TEST_SUITE_P(SQLite, SqliteEngineTest, testing::Values(Backend::SQLite),
                         test::BackendName);

// The pause after a transaction that held the write lock for `held`: the longest sleep
// of SQLite's standard busy handler between tries made in that time, and 2 ms.
TEST(SqliteTurnGapTest, IsTheLongestStandardSleepWithinTheHoldAndAMargin) {
    using std::chrono::microseconds;
    struct Case {
        Clock::duration held;
        milliseconds gap;
    };
    const Case cases[] = {
        {microseconds(0), milliseconds(3)},
        {microseconds(999), milliseconds(3)},
        {milliseconds(1), milliseconds(4)},
        {milliseconds(5), milliseconds(7)},
        {microseconds(7999), milliseconds(7)},
        {milliseconds(12), milliseconds(12)},
        {milliseconds(20), milliseconds(17)},
        {milliseconds(40), milliseconds(22)},
        {milliseconds(100), milliseconds(27)},
        {milliseconds(150), milliseconds(52)},
        {microseconds(227999), milliseconds(52)},
        {milliseconds(228), milliseconds(102)},
        {std::chrono::seconds(30), milliseconds(102)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SqliteTurnGap(c.held), c.gap)
            << std::chrono::duration_cast<microseconds>(c.held).count() << " us";
    }
}

// Alone on the database, a connection takes the write lock again at once: no pause
// before the next transaction while the lock has been had for less than the alone span,
// and no transaction counted as taking turns. Once another connection has committed, the
// next hold sees it (data_version): it counts as taking turns, is due to end after the
// turn hold, and leaves the pause that so long a hold needs, which BeginLocked waits out.
TEST(SqliteTurnGapTest, AloneTheLockIsKeptAndAnotherWriterBringsBackTheTurns) {
    TestDatabase db(Backend::SQLite);
    auto conn = db.Connect();
    auto other = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (n INTEGER)");
    EXPECT_LE(conn->LockFreeUntil(), Clock::now());
    const auto spanStart = Clock::now();
    for (int i = 0; i < 5; ++i) {
        conn->BeginLocked();
        conn->Query("INSERT INTO t VALUES (?1)", {SqlValue(int64_t{i})});
        if (Clock::now() - spanStart < kSqliteAloneSpan) {
            EXPECT_FALSE(conn->TurnDue()) << i;
        }
        conn->Commit();
        // (A machine so slow that the span has passed gets the one pause of the span.)
        if (Clock::now() - spanStart < kSqliteAloneSpan) {
            EXPECT_EQ(conn->LockFreeUntil(), Clock::time_point{}) << i;
        }
    }
    EXPECT_EQ(conn->LockCounts().held, 5u);
    EXPECT_EQ(conn->LockCounts().takingTurns, 0u);

    other->Query("INSERT INTO t VALUES (100)", {});
    // The next hold after the other's commit sees it.
    conn->BeginLocked();
    conn->Query("INSERT INTO t VALUES (5)", {});
    std::this_thread::sleep_for(kSqliteTurnHold);
    EXPECT_TRUE(conn->TurnDue());
    const auto beforeCommit = Clock::now();
    conn->Commit();
    EXPECT_EQ(conn->LockCounts().takingTurns, 1u);
    const auto until = conn->LockFreeUntil();
    EXPECT_GE(until, beforeCommit + SqliteTurnGap(kSqliteTurnHold));
    conn->BeginLocked();
    EXPECT_GE(Clock::now(), until);
    EXPECT_TRUE(conn->HoldsWriteLock());
    conn->Rollback();
    EXPECT_EQ(conn->LockCounts().takingTurns, 2u);
}

// A connection that has to wait for the lock another one holds has seen a writer too.
TEST(SqliteTurnGapTest, WaitingForTheLockBringsBackTheTurns) {
    TestDatabase db(Backend::SQLite);
    auto conn = db.Connect();
    auto other = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (n INTEGER)");
    other->BeginLocked();
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(30));
        other->Commit();
    });
    conn->BeginLocked();  // waits in the busy handler until the other commits
    release.join();
    // Its turn is due after the turn hold, not the alone span.
    std::this_thread::sleep_for(kSqliteTurnHold);
    EXPECT_TRUE(conn->TurnDue());
    conn->Commit();
    EXPECT_EQ(conn->LockCounts().held, 1u);
    EXPECT_EQ(conn->LockCounts().takingTurns, 1u);
    EXPECT_GT(conn->LockFreeUntil(), Clock::time_point{});
}

// An optimistic transaction that only reads holds no lock and leaves no pause behind it;
// one whose first write comes after another writer's commit is refused at once and says
// so, and the same work done again as a writer goes through.
TEST(SqliteTurnGapTest, OptimisticTransactionsLockOnlyWhenTheyWrite) {
    TestDatabase db(Backend::SQLite);
    auto conn = db.Connect();
    auto other = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (n INTEGER)");
    const auto freeBefore = conn->LockFreeUntil();

    conn->BeginOptimistic({});
    conn->Query("SELECT COUNT(*) FROM t", {});
    other->Query("INSERT INTO t VALUES (1)", {});  // not kept waiting by the reader
    conn->Commit();
    EXPECT_EQ(conn->LockFreeUntil(), freeBefore);

    conn->BeginOptimistic({});
    EXPECT_EQ(conn->Query("SELECT COUNT(*) FROM t", {})[0][0], "1");
    other->Query("INSERT INTO t VALUES (2)", {});
    EXPECT_THROW(conn->Query("INSERT INTO t VALUES (3)", {}), EngineError);
    EXPECT_TRUE(conn->WriteConflict());
    EXPECT_FALSE(conn->Broken());
    conn->Rollback();
    EXPECT_FALSE(conn->WriteConflict());

    conn->BeginLocked();
    EXPECT_EQ(conn->Query("SELECT COUNT(*) FROM t", {})[0][0], "2");
    conn->Query("INSERT INTO t VALUES (3)", {});
    conn->Commit();
    // The refused write showed another writer: that hold took turns.
    EXPECT_EQ(conn->LockCounts().held, 1u);
    EXPECT_EQ(conn->LockCounts().takingTurns, 1u);
    EXPECT_EQ(other->Query("SELECT COUNT(*) FROM t", {})[0][0], "3");
}

// A station that takes the write lock again and again, each time for a while, gives a
// program that waits with SQLite's standard busy handler its turn: none of that
// program's writes fails, and none waits long.
TEST(SqliteTurnGapTest, AProgramWithTheStandardBusyHandlerGetsItsTurn) {
    TestDatabase db(Backend::SQLite);
    auto writer = db.Connect();
    writer->ExecuteScript("CREATE TABLE w (v INTEGER); CREATE TABLE o (v INTEGER)");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(other, 1000);

    std::atomic<bool> stop{false};
    int transactions = 0;
    std::string writerFailure;
    std::thread station([&] {
        const auto end = Clock::now() + milliseconds(1500);
        try {
            while (Clock::now() < end) {
                writer->BeginLocked();
                for (int i = 0; i < 3; ++i)
                    writer->Query("INSERT INTO w VALUES (?1)", {SqlValue(int64_t{i})});
                std::this_thread::sleep_for(milliseconds(12));
                writer->Commit();
                ++transactions;
            }
        } catch (const EngineError& e) {
            writerFailure = e.what();
        }
        stop = true;
    });
    int writes = 0;
    std::vector<std::string> failures;
    Clock::duration longest{};
    std::this_thread::sleep_for(milliseconds(5));
    while (!stop) {
        const auto start = Clock::now();
        char* err = nullptr;
        if (sqlite3_exec(other, "INSERT INTO o VALUES (1)", nullptr, nullptr, &err) != SQLITE_OK)
            failures.push_back(err != nullptr ? err : "?");
        sqlite3_free(err);
        longest = std::max(longest, Clock::now() - start);
        ++writes;
        std::this_thread::sleep_for(milliseconds(20));
    }
    station.join();
    sqlite3_close(other);
    EXPECT_EQ(writerFailure, "");
    EXPECT_GT(writer->LockCounts().takingTurns, 0u);
    EXPECT_GE(transactions, 20);
    EXPECT_GE(writes, 20);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
    EXPECT_LT(longest, milliseconds(500))
        << std::chrono::duration_cast<milliseconds>(longest).count() << " ms";
}

// SQLite holds text as UTF-8, which every other program that opens the file reads; the
// program's code page 1252 text is converted when it is bound and when it is read. Text
// that is not valid UTF-8 (written by earlier versions) reads as its bytes.
TEST(SqliteTextTest, CodePage1252IsStoredAsUtf8AndReadBack) {
    TestDatabase db(Backend::SQLite);
    auto conn = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (id INTEGER, v TEXT)");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &raw), SQLITE_OK);
    auto rawText = [&](int id) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT v FROM t WHERE id = ?1", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, id);
        std::string text;
        if (sqlite3_step(st) == SQLITE_ROW)
            text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        size_t(sqlite3_column_bytes(st, 0)));
        sqlite3_finalize(st);
        return text;
    };
    auto rawInsert = [&](int id, const std::string& bytes) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (?1, ?2)", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, id);
        sqlite3_bind_text(st, 2, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    };
    auto read = [&](int id) {
        auto rows = conn->Query("SELECT v FROM t WHERE id = ?1", {SqlValue(int64_t{id})});
        return rows.size() == 1 && rows[0][0] ? *rows[0][0] : std::string("<none>");
    };

    // Written by the program: stored as UTF-8, read back as written.
    std::string allBytes;
    for (int b = 1; b < 256; ++b)
        allBytes.push_back(char(b));
    struct Written {
        std::string text, stored;
    };
    const Written written[] = {
        {"MUELLER^JOERG", "MUELLER^JOERG"},
        {"M\xDCLLER^J\xD6RG", "M\xC3\x9CLLER^J\xC3\x96RG"},
        {"\xE9t\xE9 \xA0\xFF", "\xC3\xA9t\xC3\xA9 \xC2\xA0\xC3\xBF"},
        {allBytes, ""},
    };
    int id = 0;
    for (const Written& w : written) {
        ++id;
        conn->Query("INSERT INTO t VALUES (?1, ?2)", {SqlValue(int64_t{id}), SqlValue(w.text)});
        const std::string stored = rawText(id);
        if (!w.stored.empty()) {
            EXPECT_EQ(stored, w.stored) << id;
        }
        EXPECT_EQ(read(id), w.text) << id;
    }
    // The stored form of every byte is valid UTF-8: SQLite itself counts its characters.
    auto len = conn->Query("SELECT length(v) FROM t WHERE id = ?1", {SqlValue(int64_t{id})});
    EXPECT_EQ(len[0][0], "255");

    // Written by another program or an earlier version.
    struct Found {
        std::string stored, read;
    };
    const Found found[] = {
        {"M\xC3\xBCller", "M\xFCller"},    // UTF-8 within Latin-1
        {"M\xFCller", "M\xFCller"},        // single bytes: not UTF-8, as they are
        {"\xE2\x82\xAC 5", "\x80 5"},      // beyond Latin-1, within 1252
        {"\xC2\x80 5", "\x80 5"},          // 1252's euro sign as earlier versions stored it
        {"\xE2\x9C\x93 5", "? 5"},         // beyond 1252
        {"ab\xC3", "ab\xC3"},              // cut in the middle of a character
        {"\xC0\xAF", "\xC0\xAF"},          // overlong form
        {"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate
        {"x\xF0\x9F\x98\x80y", "x?y"},     // four bytes
    };
    for (const Found& f : found) {
        ++id;
        rawInsert(id, f.stored);
        EXPECT_EQ(read(id), f.read) << id;
    }
    sqlite3_close(raw);
}

// What another program on the same database reads and writes: UTF-8 through the
// sqlite3 library or libpq, with literals as a person types them.
class OtherProgram {
  public:
    explicit OtherProgram(const TestDatabase& db) : db_(db) {
        if (db.backend() == Backend::SQLite) {
            EXPECT_EQ(sqlite3_open(db.path().c_str(), &sqlite_), SQLITE_OK);
        }
    }
    ~OtherProgram() { sqlite3_close(sqlite_); }
    // The first column of the first row, or "".
    std::string Execute(const std::string& sql) {
        if (db_.backend() == Backend::PostgreSQL)
            return PgTestServer::Shared().Execute(db_.name(), sql);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(sqlite_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        std::string text;
        const int rc = sqlite3_step(st);
        EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sql;
        if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        size_t(sqlite3_column_bytes(st, 0)));
        sqlite3_finalize(st);
        return text;
    }

  private:
    const TestDatabase& db_;
    sqlite3* sqlite_ = nullptr;
};

class BackendTextTest : public testing::TestWithParam<Backend> {};

// The program's texts are code page 1252, the database's UTF-8: every 1252 character
// is stored as the character it is, found as another program types it, and read back
// as its byte.
TEST_P(BackendTextTest, CodePage1252CharactersAreStoredAsTheirCharacters) {
    TestDatabase db(GetParam());
    auto conn = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (id INTEGER, v TEXT)");
    OtherProgram other(db);
    struct Case {
        std::string cp1252;
        std::string utf8;  // as another program sees it
    } cases[] = {
        {"\x80 \x82 \x84 \x85 \x96 \x97 \x91\x92 \x93\x94", "€ ‚ „ … – — ‘’ “”"},
        {"\x8A\x9A \x8E\x9E \x8C\x9C \x9F", "Šš Žž Œœ Ÿ"},
        {"M\xDCLLER J\xD6RG \xDF\xE9\xE0\xE7\xF1\xF8\xFF\xA9\xB0", "MÜLLER JÖRG ßéàçñøÿ©°"},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        conn->Query(
            "INSERT INTO t VALUES (" + conn->Placeholder(1) + ", " + conn->Placeholder(2) + ")",
            {SqlValue(++id), SqlValue(c.cp1252)});
        EXPECT_EQ(other.Execute("SELECT v FROM t WHERE id = " + std::to_string(id)), c.utf8);
        EXPECT_EQ(other.Execute("SELECT id FROM t WHERE v = '" + c.utf8 + "'"), std::to_string(id));
        const auto rows =
            conn->Query("SELECT v FROM t WHERE id = " + conn->Placeholder(1), {SqlValue(id)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.cp1252);
    }
    EXPECT_EQ(conn->ValuesWithStandIns(), 0u);
}

// Many texts of one statement, short and long, each with characters beyond ASCII: each is
// stored as its own characters.
TEST_P(BackendTextTest, EveryTextOfAStatementIsStoredAsItsCharacters) {
    TestDatabase db(GetParam());
    auto conn = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (id INTEGER, v TEXT)");
    OtherProgram other(db);
    std::string sql = "INSERT INTO t VALUES ";
    std::vector<SqlValue> params;
    std::vector<std::string> utf8;
    for (int i = 0; i < 40; ++i) {
        const std::string text =
            i % 2 == 0 ? "\xC4" + std::to_string(i) : std::string(40, '\xE9') + std::to_string(i);
        utf8.push_back(i % 2 == 0 ? "Ä" + std::to_string(i) : [&] {
            std::string e;
            for (int k = 0; k < 40; ++k)
                e += "é";
            return e + std::to_string(i);
        }());
        sql += i == 0 ? "" : ", ";
        sql += "(" + conn->Placeholder(2 * i + 1) + ", " + conn->Placeholder(2 * i + 2) + ")";
        params.push_back(SqlValue(int64_t{i}));
        params.push_back(SqlValue(text));
    }
    conn->Query(sql, params);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(other.Execute("SELECT v FROM t WHERE id = " + std::to_string(i)), utf8[i]) << i;
}

// A text that another program wrote with characters 1252 lacks is read with the stand-in,
// counted, never an error; the 1252 characters beside them are read as they are.
TEST_P(BackendTextTest, CharactersWithoutA1252EquivalentReadAsTheStandIn) {
    TestDatabase db(GetParam());
    auto conn = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (id INTEGER, v TEXT)");
    OtherProgram other(db);
    other.Execute("INSERT INTO t VALUES (1, 'Rechnung 20 € – “bezahlt” ✓'), (2, 'ok')");
    const auto rows = conn->Query("SELECT v FROM t ORDER BY id", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0],
              "Rechnung 20 \x80 \x96 \x93"
              "bezahlt\x94 ?");
    EXPECT_EQ(rows[1][0], "ok");
    EXPECT_EQ(conn->ValuesWithStandIns(), 1u);
    // The same value written back by the program keeps its 1252 characters.
    conn->Query("UPDATE t SET v = " + conn->Placeholder(1) + " WHERE id = 2",
                {SqlValue(*rows[0][0])});
    EXPECT_EQ(other.Execute("SELECT v FROM t WHERE id = 2"), "Rechnung 20 € – “bezahlt” ?");
}

// A text ends at its first NUL on both backends (libpq hands over C strings), so that a
// name padded with NULs is the name.
TEST_P(BackendTextTest, ATextEndsAtItsFirstNul) {
    TestDatabase db(GetParam());
    auto conn = db.Connect();
    conn->ExecuteScript("CREATE TABLE t (id INTEGER, v TEXT)");
    conn->Query("INSERT INTO t VALUES (1, " + conn->Placeholder(1) + ")",
                {SqlValue(std::string("ERIK\0\0", 6))});
    conn->Query("INSERT INTO t VALUES (2, " + conn->Placeholder(1) + ")",
                {SqlValue(std::string("J\xD6RG\0X", 6))});
    OtherProgram other(db);
    EXPECT_EQ(other.Execute("SELECT COUNT(*) FROM t WHERE v = 'ERIK' OR v = 'JÖRG'"), "2");
    EXPECT_EQ(conn->Query("SELECT id FROM t WHERE v = " + conn->Placeholder(1),
                          {SqlValue(std::string("ERIK\0", 5))})
                  .size(),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTextTest,
                         testing::Values(Backend::SQLite, Backend::PostgreSQL), test::BackendName);

// A database of another encoding would refuse (or store unchecked) the characters it
// lacks: the connection is refused at once, saying why.
TEST(PgEncodingTest, ADatabaseThatIsNotUtf8IsRefusedAtConnect) {
    PgTestServer& server = PgTestServer::Shared();
    for (const std::string encoding : {"LATIN1", "SQL_ASCII"}) {
        SCOPED_TRACE(encoding);
        const std::string name = "enc_" + std::to_string(getpid()) + "_" + AsciiLower(encoding);
        server.Execute("postgres", "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING '" +
                                       encoding + "' LC_COLLATE 'C' LC_CTYPE 'C'");
        try {
            OpenPostgres(server.Uri(name), std::nullopt);
            ADD_FAILURE() << "connected";
        } catch (const EngineError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The database's encoding is " + encoding +
                          ", not UTF8: the archive tables need a database created with "
                          "ENCODING 'UTF8' (createdb -E UTF8 -T template0 ...)");
        }
    }
}

}  // namespace
}  // namespace dbr
