// Data files of the product: help files (HLP) and online books (INF) with a
// topic table, linked topics and a keyword index; filter tables (FLT) with
// records, a name pool and conversion tables; device model data (DMD) as
// sectioned text. The new revision edits and inserts topics, records or
// sections, so offsets in the tables shift.
#include <algorithm>

#include "demo/generator.h"

namespace {

// Links are rendered one per paragraph, after paragraph p, so a topic with more links than
// paragraphs writes only as many links as it has paragraphs.
struct Topic {
  uint16_t id;
  std::string title;
  std::vector<std::string> paragraphs;
  std::vector<uint16_t> links;
};

struct Document {
  std::string magic;
  std::string title;
  std::vector<Topic> topics;
  // nextId is the id the next inserted topic gets. MakeDocument sets it to the topic count, so
  // inserted ids never repeat an existing one.
  uint16_t nextId = 0;
};

// The title's leading identifier becomes the topic's keyword in RenderDocument. The topic has zero
// to three links, each naming an id below topicCount.
Topic MakeTopic(Rng& rng, uint16_t id, uint16_t topicCount) {
  Topic t;
  t.id = id;
  t.title = Identifier(rng) + " " + Words(rng, static_cast<int>(rng.Between(1, 3)));
  for (uint32_t p = rng.Between(1, 6); p > 0; --p) {
    std::string text;
    for (uint32_t s = rng.Between(2, 7); s > 0; --s) text += Sentence(rng) + " ";
    t.paragraphs.push_back(text);
  }
  for (uint32_t k = rng.Below(4); k > 0; --k) t.links.push_back(static_cast<uint16_t>(rng.Below(topicCount)));
  return t;
}

// One topic per 620 bytes, clamped to 2..60000. For example, size 62000 gives 100 topics and size
// 1000 gives 2. The upper clamp plus the n/60+1 inserts still leaves ids within uint16_t.
Document MakeDocument(Rng& rng, uint32_t size, const std::string& magic, const std::string& name) {
  Document d;
  d.magic = magic;
  d.title = "Vintrel Professional 15.1 - " + name;
  uint16_t count = static_cast<uint16_t>(std::clamp<uint32_t>(size / 620, 2, 60000));
  for (uint16_t i = 0; i < count; ++i) d.topics.push_back(MakeTopic(rng, i, count));
  d.nextId = count;
  return d;
}

// n is taken before the inserts, so the edit and insert counts depend only on the old topic count.
// For example, 100 topics get 4 paragraph edits, possibly on the same topic, and 2 inserted
// topics.
void ReviseDocument(Rng& rng, Document& d) {
  // The title built by MakeDocument always contains the old revision string, so find does not
  // return npos here.
  d.title.replace(d.title.find("15.1"), 4, "15.2");
  size_t n = d.topics.size();
  for (size_t i = 0; i < n / 30 + 1; ++i) {
    Topic& t = d.topics[rng.Below(d.topics.size())];
    t.paragraphs[rng.Below(t.paragraphs.size())] = Sentence(rng) + " " + Sentence(rng) + " ";
  }
  for (size_t i = 0; i < n / 60 + 1; ++i) {
    // The position ranges up to size(), so a topic may also be appended. Every later table entry
    // and body offset shifts.
    size_t at = rng.Below(d.topics.size() + 1);
    uint16_t id = d.nextId++;
    // nextId has already been incremented, so links in the new topic may point at any id up to and
    // including its own.
    d.topics.insert(d.topics.begin() + at, MakeTopic(rng, id, d.nextId));
  }
}

// The body is built first so that each topic's offset is known before the header and table are
// written. The file is laid out as: a 96-byte header, 8 bytes per topic (absolute offset and
// length), 4 bytes per topic of contents when withContents is set, the body, the keyword index,
// and zero padding to 16 bytes.
Bytes RenderDocument(const Document& d, bool withContents) {
  Bytes body;
  std::vector<std::pair<uint32_t, uint32_t>> table;  // offset, length (from body start)
  for (const Topic& t : d.topics) {
    uint32_t start = static_cast<uint32_t>(body.size());
    Put16(body, t.id);
    // The length byte and the written title are both capped at 255, so they always agree.
    body.push_back(static_cast<uint8_t>(std::min<size_t>(t.title.size(), 255)));
    PutText(body, t.title.substr(0, 255));
    for (size_t p = 0; p < t.paragraphs.size(); ++p) {
      PutText(body, t.paragraphs[p]);
      if (p < t.links.size()) {
        body.push_back(0x01);  // link marker and target topic
        Put16(body, t.links[p]);
      }
      body.push_back(0x0A);
    }
    body.push_back(0);
    table.emplace_back(start, static_cast<uint32_t>(body.size()) - start);
  }
  std::vector<std::pair<std::string, uint16_t>> keywords;
  // The keyword is the title up to its first space. Sorting orders by word, then by id, and
  // duplicate words are kept.
  for (const Topic& t : d.topics) keywords.emplace_back(t.title.substr(0, t.title.find(' ')), t.id);
  std::sort(keywords.begin(), keywords.end());

  uint32_t headerSize = 96;
  uint32_t tableSize = 8 * static_cast<uint32_t>(table.size());
  uint32_t contentsSize = withContents ? 4 * static_cast<uint32_t>(d.topics.size()) : 0;
  // For example, 100 topics with contents give bodyStart = 96 + 800 + 400 = 1296. One inserted
  // topic moves it by 12 and moves every offset after it.
  uint32_t bodyStart = headerSize + tableSize + contentsSize;
  Bytes out;
  PutText(out, d.magic);
  Put16(out, 0x0301);
  Put32(out, static_cast<uint32_t>(d.topics.size()));
  Put32(out, headerSize);
  Put32(out, bodyStart);
  // The keyword index starts right after the body.
  Put32(out, bodyStart + static_cast<uint32_t>(body.size()));  // keyword index
  PutText(out, d.title.substr(0, 60));
  while (out.size() < headerSize) out.push_back(0);
  for (const auto& [offset, length] : table) {
    Put32(out, bodyStart + offset);
    Put32(out, length);
  }
  if (withContents) {
    // Contents: nesting level and topic id, in document order.
    for (size_t i = 0; i < d.topics.size(); ++i) {
      // Level 1 for every seventh topic and level 2 for the rest.
      Put16(out, i % 7 == 0 ? 1 : 2);
      Put16(out, d.topics[i].id);
    }
  }
  out.insert(out.end(), body.begin(), body.end());
  for (const auto& [word, id] : keywords) {
    out.push_back(static_cast<uint8_t>(word.size()));
    PutText(out, word);
    Put16(out, id);
  }
  PadTo(out, 16, 0);
  return out;
}

// The same Document is rendered, revised in place, then rendered again. Edits draw from a second
// generator so they do not consume the generation sequence.
Revisions MakeDocumentPair(uint64_t seed, uint32_t size, const std::string& name, const std::string& magic,
                           bool withContents) {
  Rng rng(seed);
  Document d = MakeDocument(rng, size, magic, name);
  Revisions r;
  r.oldContent = RenderDocument(d, withContents);
  Rng edits(seed ^ 0xD0C5EEDull);
  ReviseDocument(edits, d);
  r.newContent = RenderDocument(d, withContents);
  return r;
}

// Each record is rendered as 24 bytes: code, flags, name offset and four parameters.
struct FilterRecord {
  uint16_t code;
  uint16_t flags;
  std::string name;
  uint32_t params[4];
};

FilterRecord MakeFilterRecord(Rng& rng, uint16_t code) {
  FilterRecord r{code, static_cast<uint16_t>(rng.Below(16)), Identifier(rng), {}};
  // About half the parameters are below 256 and the rest below 100000.
  for (uint32_t& p : r.params) p = rng.Chance(50) ? rng.Below(256) : rng.Below(100000);
  return r;
}

// Names go into a pool of NUL-terminated strings whose offsets are made absolute in each record.
// Records start at 32, the pool follows them, and the tables follow the pool. For example, 10
// records give poolStart = 32 + 240 = 272.
Bytes RenderFilter(const std::vector<FilterRecord>& records, const std::vector<Bytes>& tables,
                   uint16_t level) {
  Bytes pool;
  std::vector<uint32_t> nameAt;
  for (const FilterRecord& r : records) {
    nameAt.push_back(static_cast<uint32_t>(pool.size()));
    PutText(pool, r.name);
    pool.push_back(0);
  }
  uint32_t recordsStart = 32;
  uint32_t poolStart = recordsStart + 24 * static_cast<uint32_t>(records.size());
  uint32_t tablesStart = poolStart + static_cast<uint32_t>(pool.size());
  Bytes out;
  PutText(out, "VFLT");
  Put16(out, level);
  Put16(out, static_cast<uint32_t>(records.size()));
  Put32(out, recordsStart);
  Put32(out, poolStart);
  Put32(out, tablesStart);
  Put32(out, static_cast<uint32_t>(tables.size()));
  while (out.size() < recordsStart) out.push_back(0);
  for (size_t i = 0; i < records.size(); ++i) {
    Put16(out, records[i].code);
    Put16(out, records[i].flags);
    Put32(out, poolStart + nameAt[i]);
    for (uint32_t p : records[i].params) Put32(out, p);
  }
  out.insert(out.end(), pool.begin(), pool.end());
  for (const Bytes& t : tables) out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace

Revisions MakeHelp(uint64_t seed, uint32_t size, const std::string& name) {
  return MakeDocumentPair(seed, size, name, "VHLP", false);
}

Revisions MakeBook(uint64_t seed, uint32_t size, const std::string& name) {
  return MakeDocumentPair(seed, size, name, "VINF", true);
}

// Half the size goes to 256-byte tables and half to records at 40 bytes each. For example, size
// 40960 gives 80 tables and 512 records.
Revisions MakeFilter(uint64_t seed, uint32_t size, const std::string&) {
  Rng rng(seed);
  // Conversion tables of 256 entries take most of the file.
  uint32_t tableCount = std::max<uint32_t>(1, size / 2 / 256);
  uint32_t recordCount = std::max<uint32_t>(2, size / 2 / 40);
  std::vector<FilterRecord> records;
  for (uint32_t i = 0; i < recordCount; ++i)
    records.push_back(MakeFilterRecord(rng, static_cast<uint16_t>(i * 3)));
  std::vector<Bytes> tables;
  for (uint32_t t = 0; t < tableCount; ++t) {
    Bytes table(256);
    uint32_t shift = rng.Below(64);
    // Entries below 128 map to themselves; the upper half is rotated by shift modulo 256.
    for (uint32_t i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i < 128 ? i : (i + shift) & 0xFF);
    tables.push_back(table);
  }
  Revisions r;
  r.oldContent = RenderFilter(records, tables, 0x0F01);
  Rng edits(seed ^ 0xF117E4ull);
  for (uint32_t i = 0; i < recordCount / 40 + 1; ++i) {
    records[edits.Below(records.size())].params[edits.Below(4)] = edits.Below(100000);
  }
  for (uint32_t i = 0; i < recordCount / 50 + 1; ++i) {
    size_t at = edits.Below(records.size() + 1);
    // Codes start at 3*recordCount, above every original code (at most 3*(recordCount-1)), so
    // inserted codes are distinct.
    records.insert(records.begin() + at, MakeFilterRecord(edits, static_cast<uint16_t>(3 * recordCount + i)));
  }
  // One upper-half entry of one table changes by XOR with 0x20.
  tables[edits.Below(tables.size())][128 + edits.Below(128)] ^= 0x20;
  r.newContent = RenderFilter(records, tables, 0x0F02);
  return r;
}

Revisions MakeModelData(uint64_t seed, uint32_t size, const std::string& name) {
  Rng rng(seed);
  struct Model {
    uint32_t number;
    std::vector<std::pair<std::string, std::string>> values;
  };
  auto makeModel = [](Rng& r, uint32_t number) {
    Model m{number, {}};
    m.values.emplace_back("Name", Identifier(r) + " " + std::to_string(r.Between(100, 9999)));
    m.values.emplace_back("Resolution",
                          std::to_string(75 * r.Between(1, 8)) + "x" + std::to_string(75 * r.Between(1, 8)));
    m.values.emplace_back("Memory", std::to_string(256 * r.Between(1, 64)));
    m.values.emplace_back("Colors", std::to_string(1u << r.Between(1, 24)));
    for (uint32_t k = r.Between(2, 9); k > 0; --k)
      m.values.emplace_back(Identifier(r), Words(r, static_cast<int>(r.Between(1, 5))));
    return m;
  };
  std::vector<Model> models;
  // One model per 260 bytes, at least 2. Models are numbered 10*i.
  uint32_t count = std::max<uint32_t>(2, size / 260);
  for (uint32_t i = 0; i < count; ++i) models.push_back(makeModel(rng, 10 * i));
  auto render = [&](const char* level) {
    std::string text =
        "; Device model data for Vintrel Professional " + std::string(level) + "\r\n; " + name + "\r\n\r\n";
    for (const Model& m : models) {
      text += "[Model " + std::to_string(m.number) + "]\r\n";
      for (const auto& [key, value] : m.values) text += key + "=" + value + "\r\n";
      text += "\r\n";
    }
    return Bytes(text.begin(), text.end());
  };
  Revisions r;
  r.oldContent = render("15.1");
  Rng edits(seed ^ 0xD3D3ull);
  for (uint32_t i = 0; i < count / 30 + 1; ++i) {
    Model& m = models[edits.Below(models.size())];
    // Any value, including Name, may be replaced by two words.
    m.values[edits.Below(m.values.size())].second = Words(edits, 2);
  }
  for (uint32_t i = 0; i < count / 40 + 1; ++i) {
    size_t at = edits.Below(models.size() + 1);
    // Inserted models are numbered from 10*count, above every original number.
    models.insert(models.begin() + at, makeModel(edits, 10 * count + i));
  }
  r.newContent = render("15.2");
  return r;
}
