// Request builders of the index and hit-set services. The layouts are those of srchpck.h and
// thproj.h; findkeyrec.h says what each builder makes and how it refuses.
#include "findkeyrec.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "drefkey.h"
#include "ndx.h"
#include "qvunicode.h"
#include "srchpck.h"
#include "thproj.h"

namespace find_key_rec {

namespace {

// Own-set codes of the characters the user's search conventions use, from the own set's table.
const unsigned OWN_SPACE = UnicodeToVarkonaChar(' '), OWN_COMMA = UnicodeToVarkonaChar(','),
               OWN_SEMICOLON = UnicodeToVarkonaChar(';'), OWN_LPAREN = UnicodeToVarkonaChar('(');

// While this is null, Description() falls back to DbaseInfo.
const TDbaseInfo* g_desc = nullptr;

// Own-set text as codes: 0x03 and its byte make one code 0x100 | byte. A lone 0x03 at the end
// stays a code of its own.
std::vector<unsigned> Codes(const std::string& s) {
  // Joining a pair into one code keeps its second byte from being taken for a separator: 0x03 0x41
  // becomes 0x141, which equals no single-byte code.
  std::vector<unsigned> c;
  for (size_t i = 0; i < s.size(); i++) {
    uint8_t b = uint8_t(s[i]);
    if (b == USER2_XCH && i + 1 < s.size()) {
      c.push_back(0x100u | uint8_t(s[i + 1]));
      i++;
    } else {
      c.push_back(b);
    }
  }
  return c;
}

// The inverse of Codes: a code of 0x100 or more becomes 0x03 and its low byte again, so 0x141
// gives back 0x03 0x41.
std::string Text(const std::vector<unsigned>& c) {
  std::string s;
  for (unsigned v : c) {
    if (v >= 0x100) {
      s += char(USER2_XCH);
      s += char(v & 0xFF);
    } else {
      s += char(v);
    }
  }
  return s;
}

// The ASCII text form of a reference (empty for a null one).
std::string RefText(const CDref& d) { return d.IsNullDref() ? std::string() : d.DrefToStr(); }

// Copies the bytes without asking for alignment at off. There is no bounds check, so the vector
// must already reach off + sizeof x.
template <class T>
void Put(std::vector<uint8_t>* v, size_t off, const T& x) {
  std::memcpy(v->data() + off, &x, sizeof x);
}

}  // namespace

// The pointer is kept, not the description, so it must stay valid while keys are made and written.
// Null goes back to DbaseInfo.
void UseDescription(const TDbaseInfo* d) { g_desc = d; }
const TDbaseInfo* Description() { return g_desc ? g_desc : DbaseInfo; }

// The indexed range is half open: with IfOff 10 and IfNum 3 it holds 10, 11 and 12. Without a
// description no index counts as indexed, and neither does the -1 of an entry with no index.
bool IsIndexed(int index) {
  const TDbaseInfo* d = Description();
  if (!d || index < 0 || index >= SPECNDX_ID) return false;  // hit sets are never indexed
  return index >= d->IfOff && index < int(d->IfOff) + int(d->IfNum);
}

// The IsIndexed test has to come first, because it also establishes that Description() is not
// null.
bool IsDrefIndex(int index) {
  if (!IsIndexed(index)) return false;
  PNdxDesc n = Dbase_NdxDesc(Description(), index);
  return n && n->KeyType == DREF_FLD;
}

// Tests one bit of Status and not the key type, so callers check for a reference index separately.
bool IsConnectedIndex(int index) {
  if (!IsIndexed(index)) return false;
  PNdxDesc n = Dbase_NdxDesc(Description(), index);
  return n && (n->Status & NDX_kapcsolodo) != 0;
}

// ---- key_entry ---------------------------------------------------------------------------------

key_entry::key_entry() { Dref.MakeNull(); }

key_entry::key_entry(int index, const std::string& key) : key_entry() {
  // The index goes in before the text: set_string reads Index to decide how the text is taken, and
  // it may set Trunc, which set_index would overwrite.
  set_index(index);
  set_string(key);
}

void key_entry::set_index(int index) {
  // The word is kept as it was given, so that push_back can make the pieces of a cut key from the
  // same index and mark.
  index_word_ = index;
  // -1 has all bits set, so the masks below would turn it into index 0x7FFF with truncation.
  if (index == -1) {
    Index = -1;
    Trunc = false;
    return;
  }
  // Bit 15 carries the truncation: 0x8005 is index 5 with Trunc set.
  Index = int16_t(index & 0x7FFF);
  Trunc = (index & 0x8000) != 0;
}

// Puts the two parts together again: index 5 with Trunc gives 0x8005. Index -1 gives 0xFFFF
// whether Trunc is set or not.
uint16_t key_entry::get_index_entry() const {
  return uint16_t(uint16_t(Index) | (Trunc ? 0x8000 : 0));
}

// Takes the text as it stands, with no trimming or marks interpreted, and leaves Trunc alone. With
// has_source_ off, push_back cuts Key itself.
void key_entry::set_string_raw(const std::string& text) {
  IsDref = false;
  Dref.MakeNull();
  Key = text;
  has_source_ = false;
}

void key_entry::set_string(const std::string& text) {
  set_string_raw(text);
  // The source is stored after set_string_raw, which clears has_source_, and before the
  // transformation changes Key. push_back needs the untouched text to interpret each repeated
  // field separately.
  source_ = text;
  has_source_ = true;
  if (!check_dref_key()) transform_string_key();
}

// For an index that is not indexed or is a reference index, an empty key or one starting with
// the truncation mark or '(' is the null reference (the whole index). For such an index or a
// connected one, the byte 0x0F followed by a reference text is that reference, when the text is
// exactly what the reference writes back.
bool key_entry::check_dref_key() {
  bool indexed = IsIndexed(Index), dref = IsDrefIndex(Index), conn = IsConnectedIndex(Index);
  if (!indexed || dref) {
    // This looks at the first byte of the untrimmed text, so a key of one space does not match
    // here.
    if (Key.empty() || uint8_t(Key[0]) == FK_TRUNC_CH || uint8_t(Key[0]) == OWN_LPAREN) {
      IsDref = true;
      Dref.MakeNull();
      Trunc = true;
      Key.clear();
      return true;
    }
  }
  if (!indexed || dref || conn) {
    // A reference key travels as the byte 0x0F and the reference's plain ASCII text (as the
    // compiled question and the query runner write it).
    TDref d;
    // The mark alone is not a reference, hence the length test. Text that DrefOfKeyText does not
    // accept falls through and is handled as an ordinary key.
    if (Key.size() > 1 && uint8_t(Key[0]) == FK_DREF_MARK && DrefOfKeyText(Key.substr(1), &d)) {
      IsDref = true;
      Dref = CDref(d);
      // Replaces the truncation taken from the index word: a real reference is never truncated, a
      // null one is.
      Trunc = Dref.IsNullDref();
      Key.clear();
      return true;
    }
  }
  return false;
}

// Turns the user's notation into the stored key. The order matters: outer spaces go first so that
// enclosing commas are found, then '(' becomes the truncation mark, then a double semicolon
// becomes the interval mark. For example, " ab( " ends as "ab" with Trunc set.
void key_entry::transform_string_key() {
  std::vector<unsigned> c = Codes(Key);
  size_t b = 0, e = c.size();
  while (b < e && c[b] == OWN_SPACE) b++;
  while (e > b && c[e - 1] == OWN_SPACE) e--;
  c = std::vector<unsigned>(c.begin() + b, c.begin() + e);
  // One pair of commas goes, and what stood inside is not trimmed again, so ", a ," keeps the
  // spaces around the a. A single comma is left as the key.
  if (c.size() > 1 && c.front() == OWN_COMMA && c.back() == OWN_COMMA)
    c = std::vector<unsigned>(c.begin() + 1, c.end() - 1);
  // Set when a '(' stands anywhere but at the end. "a(b(" then keeps both marks in the text and
  // Trunc is not touched, while "ab(" loses its mark and sets Trunc.
  bool pattern = false;
  for (size_t i = 0; i < c.size(); i++) {
    if (c[i] == OWN_LPAREN) {
      c[i] = FK_TRUNC_CH;
      if (i + 1 != c.size()) pattern = true;
    }
  }
  if (!pattern && !c.empty() && c.back() == FK_TRUNC_CH) {
    c.pop_back();
    Trunc = true;
  }
  // A key with nothing left, such as one of spaces, becomes an empty truncated key.
  if (c.empty()) Trunc = true;
  std::vector<unsigned> out;
  for (size_t i = 0; i < c.size(); i++) {
    // Pairs are taken from the left, so three semicolons give the interval mark and one semicolon.
    if (c[i] == OWN_SEMICOLON && i + 1 < c.size() && c[i + 1] == OWN_SEMICOLON) {
      out.push_back(FK_INTV_CH);
      i++;
    } else {
      out.push_back(c[i]);
    }
  }
  Key = Text(out);
}

void key_entry::set_dref(const CDref& dref) {
  // An index that is in the range but takes neither references nor connected keys is refused by an
  // exception, before the entry is changed. An index outside the range is accepted.
  if (IsIndexed(Index) && !IsDrefIndex(Index) && !IsConnectedIndex(Index))
    throw std::logic_error("set_dref csak DREF vagy KAPCSOLODO indexekre hivhato.");
  IsDref = true;
  Dref = dref;
  Trunc = dref.IsNullDref();
  Key.clear();
  has_source_ = false;
}

// True for a reference index whatever IsDref says, because its keys have the fixed size of a
// TDref.
bool key_entry::ref_key() const { return (!IsIndexed(Index) && IsDref) || IsDrefIndex(Index); }

// Must agree with output to the byte: bytes() allocates by this sum, and output writes without a
// limit. A connected reference takes the mark, its text and the NUL.
size_t key_entry::key_size() const {
  if (ref_key()) return sizeof(TDref);
  if (IsConnectedIndex(Index) && IsDref) return 1 + RefText(Dref).size() + 1;
  return Key.size() + 1;
}

// Writes the key at buf and returns the bytes used, by which bytes() moves on. The caller provides
// at least key_size() bytes.
size_t key_entry::output(uint8_t* buf) const {
  if (ref_key()) {
    TDref d;
    std::memset(&d, 0, sizeof d);
    // A null reference goes out as zero bytes, whatever CDref holds for it.
    if (!Dref.IsNullDref()) d = static_cast<const TDref&>(Dref);
    std::memcpy(buf, &d, sizeof d);
    return sizeof d;
  }
  std::string text;
  if (IsConnectedIndex(Index) && IsDref)
    text = std::string(1, char(FK_DREF_MARK)) + RefText(Dref);
  else
    text = Key;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  return text.size() + 1;
}

// ---- find_key_rec_builder ----------------------------------------------------------------------

find_key_rec_builder::find_key_rec_builder(size_t n, flags::SearchType type) : _Type(type) {
  if (n) resize(n);
}

find_key_rec_builder& find_key_rec_builder::filter(unsigned df) {
  // 0xFF is ignored because bytes() uses it to end the list. The set drops duplicates and keeps
  // the numbers ascending.
  if (df != 0xFF) _Dfs.insert(uint8_t(df));
  return *this;
}

find_key_rec_builder& find_key_rec_builder::filter(const uint8_t* dfs, size_t n) {
  for (size_t i = 0; dfs && i < n; i++) filter(dfs[i]);
  return *this;
}

// Adds one entry, or several when the key holds FIELD_REP_CH, so the final count can exceed the
// number of calls. Reference keys are not cut.
find_key_rec_builder& find_key_rec_builder::push_back(const key_entry& e) {
  bool rep = false;
  if (!e.IsDref) {
    for (unsigned c : Codes(e.Key))
      if (c == FIELD_REP_CH) rep = true;
  }
  if (!rep) {
    _Pars.push_back(e);
    return *this;
  }
  // Cut the text the key was made from (or the raw key) into its repeated-field pieces.
  std::vector<unsigned> src = Codes(e.has_source_ ? e.source_ : e.Key);
  // Starts with one empty piece, and each separator opens another. Since the source is cut before
  // interpretation, "ab(", a separator and "cd" give a truncated "ab" and an exact "cd"; uncut,
  // that '(' would count as an inner mark.
  std::vector<std::vector<unsigned>> pieces(1);
  for (unsigned c : src) {
    if (c == FIELD_REP_CH)
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  for (const auto& p : pieces) {
    // Adjacent, leading or trailing separators leave empty pieces. They are skipped, since an
    // empty key would be made a truncated one.
    if (p.empty()) continue;
    if (e.has_source_) {
      // Uses the original index word, not the entry's current Trunc: a '(' closing the last piece
      // must not truncate the others.
      _Pars.push_back(key_entry(e.index_word_, Text(p)));
    } else {
      key_entry k;
      // A raw key has no notation to interpret again, so every piece takes over the entry's Trunc.
      k.set_index(e.get_index_entry());
      k.set_string_raw(Text(p));
      _Pars.push_back(k);
    }
  }
  return *this;
}

// Replaces the whole list with n default entries; keys added earlier are lost.
void find_key_rec_builder::resize(size_t n) { _Pars.assign(n, key_entry()); }

std::vector<uint8_t> find_key_rec_builder::bytes() const {
  // Checked before the count is narrowed to the single byte of Num.
  if (_Pars.size() > FK_MAX_KEYS) throw std::length_error("too many keys");
  // The layout is the header, then a 2-byte index word for each key, then the keys in the same
  // order. Two text keys "ab" and "c" add 4 + 3 + 2 = 9 bytes to the header.
  size_t size = sizeof(TFindKeyRec) + 2 * _Pars.size();
  for (const key_entry& k : _Pars) size += k.key_size();
  if (size > PACKET_MAX_LEN) throw std::length_error("too large");
  std::vector<uint8_t> v(size, 0);
  TFindKeyRec h;
  std::memset(&h, 0, sizeof h);
  // Indexed by the low two bits of _Type, so the order here must follow the values of SearchType.
  static const uint16_t codes[4] = {FK_AND, FK_OR, FK_COUNT_AND, FK_COUNT_OR};
  h.Code = codes[_Type & 3];
  h.FormaList = _FormaLista;
  h.LockReq = _Lock;
  h.MaxNum = _MaxNum;
  h.Num = uint8_t(_Pars.size());
  h.NeedTh = _NeedTh ? 1 : 0;
  h.ResTh = 0xFFFF;
  h.KeyNum = _KeyNum;
  std::memset(h.Dfile, 0xFF, sizeof h.Dfile);
  size_t i = 0;
  for (uint8_t df : _Dfs) {
    // Numbers beyond the table are dropped, and as the set is ascending these are the largest.
    if (i == FK_DFILES) break;
    h.Dfile[i++] = df;
  }
  // Leaves one 0xFF after the last number and zeroes the rest: filters 3 and 7 give 03 07 FF
  // 00..., no filter gives FF 00.... A full table has no end mark.
  if (i < FK_DFILES) std::memset(h.Dfile + i + 1, 0, FK_DFILES - i - 1);
  Put(&v, 0, h);
  size_t off = sizeof h;
  for (const key_entry& k : _Pars) {
    Put(&v, off, k.get_index_entry());
    off += 2;
  }
  for (const key_entry& k : _Pars) off += k.output(v.data() + off);
  return v;
}

// Failures come out as exceptions here, where the _Build functions return null. The bytes are
// complete before the packet is allocated, so a refused request leaves no packet behind.
PPacket find_key_rec_builder::build(ADDRESS Addr) const {
  std::vector<uint8_t> v = bytes();
  PPacket p = R_AllocPacket(v.size(), Addr);
  if (!p) throw std::bad_alloc();
  std::memcpy(p, v.data(), v.size());
  return p;
}

}  // namespace find_key_rec

// ---- Plain builders ----------------------------------------------------------------------------

namespace {

// Request codes of the hit-set and index services that the builders make.
enum : uint16_t { RQ_THTHOP = 4, RQ_THNEW = 5, RQ_THLIMIT = 6, RQ_THSORT = 15, RQ_IDXINFO = 774 };

// An empty vector is how the Layout functions refuse. The caller gets null both for that and for a
// failed allocation.
PPacket ToPacket(const std::vector<uint8_t>& v, ADDRESS address) {
  if (v.empty()) return nullptr;
  PPacket p = R_AllocPacket(v.size(), address);
  if (p) std::memcpy(p, v.data(), v.size());
  return p;
}

template <class T>
void PutAt(std::vector<uint8_t>* v, size_t off, const T& x) {
  std::memcpy(v->data() + off, &x, sizeof x);
}

// The second set number follows the fixed header as a separate 16-bit value, and it is present
// even when num is 0.
std::vector<uint8_t> ThThOpBody(uint16_t th1, uint16_t comm, uint16_t fl, int16_t num,
                                uint16_t th2) {
  std::vector<uint8_t> v(sizeof(rpThThOp) + 2, 0);
  rpThThOp h{RQ_THTHOP, th1, comm, fl, 1, num};
  PutAt(&v, 0, h);
  PutAt(&v, sizeof h, th2);
  return v;
}

}  // namespace

find_key_rec::find_key_rec_builder FindKeyRec2Builder(int num, const int* index,
                                                      const char* const* key, uint16_t MaxNum,
                                                      uint16_t KeyNum, int NeedTh,
                                                      uint16_t FormaList, int And, int DfNum,
                                                      const uint8_t* dfiles, uint16_t lock) {
  using namespace find_key_rec;
  flags::SearchType t;
  // Bit 0x10 asks for the counting form and the other bits choose the operator: 0x11 is CountAnd,
  // 0x10 CountOr, 1 And, 0 Or.
  if (And & 0x10)
    t = (And & ~0x10) ? flags::CountAnd : flags::CountOr;
  else
    t = And ? flags::And : flags::Or;
  find_key_rec_builder b(0, t);
  b.set_flist(FormaList).set_lock(lock).set_needth(NeedTh).set_maxnum(MaxNum).set_keynum(KeyNum);
  // The sign is tested before the conversion to size_t, which would make a negative count huge.
  if (DfNum > 0) b.filter(dfiles, size_t(DfNum));
  // A missing index becomes -1 and a missing key the empty text; together they make a null
  // reference with Trunc set.
  for (int i = 0; i < num; i++)
    b.push_back(key_entry(index ? index[i] : -1, key && key[i] ? key[i] : ""));
  return b;
}

std::vector<uint8_t> Layout_FindKeyRec2(int num, const int* index, const char* const* key,
                                        uint16_t MaxNum, uint16_t KeyNum, int NeedTh,
                                        uint16_t FormaList, int And, int DfNum,
                                        const uint8_t* dfiles, uint16_t lock) {
  // Turns the exceptions of bytes() into the empty vector. This cannot be confused with a request
  // without keys, which still has its header.
  try {
    return FindKeyRec2Builder(num, index, key, MaxNum, KeyNum, NeedTh, FormaList, And, DfNum,
                              dfiles, lock)
        .bytes();
  } catch (const std::exception&) {
    return {};
  }
}

PPacket _Build_FindKeyRec2(ADDRESS address, int num, const int* index, const char* const* key,
                           uint16_t MaxNum, uint16_t KeyNum, int NeedTh, uint16_t FormaList,
                           int And, int DfNum, const uint8_t* dfiles, uint16_t lock) {
  return ToPacket(Layout_FindKeyRec2(num, index, key, MaxNum, KeyNum, NeedTh, FormaList, And, DfNum,
                                     dfiles, lock),
                  address);
}

std::vector<uint8_t> Layout_IdxGetInfo(int16_t Index) {
  std::vector<uint8_t> v(sizeof(rpIdxInfo), 0);
  rpIdxInfo r{RQ_IDXINFO, Index};
  PutAt(&v, 0, r);
  return v;
}

PPacket _Build_IdxGetInfo(ADDRESS address, int16_t Index) {
  return ToPacket(Layout_IdxGetInfo(Index), address);
}

std::vector<uint8_t> Layout_ThThOp(uint16_t Th1, uint16_t Th2, uint16_t op, uint16_t fl) {
  return ThThOpBody(Th1, op, fl, 1, Th2);
}

PPacket _Build_ThThOp(ADDRESS address, uint16_t Th1, uint16_t Th2, uint16_t op, uint16_t fl) {
  return ToPacket(Layout_ThThOp(Th1, Th2, op, fl), address);
}

// The same request as Layout_ThThOp, told apart by flag 0x8000, with operation, count and second
// set all 0.
std::vector<uint8_t> Layout_DupTh(uint16_t Th1) { return ThThOpBody(Th1, 0, 0x8000, 0, 0); }

PPacket _Build_DupTh(ADDRESS address, uint16_t Th1) { return ToPacket(Layout_DupTh(Th1), address); }

// The key is worked on as a copy: a final truncation mark or '(' sets bit 15 of ThNum and goes;
// a key opening with ',' loses its first and last characters.
std::vector<uint8_t> Layout_ThProj(const rpThProj* pd, const char* key) {
  if (!pd) return {};
  rpThProj h;
  std::memcpy(&h, pd, sizeof h);
  // Set here whatever code the caller's structure holds.
  h.Code = srThProj;
  std::string k = key ? key : "";
  // Whole own-set characters: 0x03 and its byte are one character.
  auto last_start = [](const std::string& s) -> size_t {
    // Walks from the front because a byte seen from the end does not tell whether it closes a
    // pair. In 0x41 0x03 0x2C the last character starts at 1, not 2.
    size_t i = 0, last = 0;
    while (i < s.size()) {
      last = i;
      i += (uint8_t(s[i]) == USER2_XCH && i + 1 < s.size()) ? 2 : 1;
    }
    return last;
  };
  if (!k.empty()) {
    size_t l = last_start(k);
    // True when the last character is a single byte, so the second byte of a pair is not taken for
    // a mark.
    if (l + 1 == k.size() &&
        (uint8_t(k[l]) == find_key_rec::FK_TRUNC_CH || uint8_t(k[l]) == find_key_rec::OWN_LPAREN)) {
      h.ThNum |= 0x8000;
      k.erase(l);
    }
  }
  // Runs after the truncation step, so ",ab,(" first loses the '(' and then both commas, leaving
  // "ab". The last character goes whatever it is.
  if (!k.empty() && uint8_t(k[0]) == find_key_rec::OWN_COMMA) {
    k.erase(0, 1);
    if (!k.empty()) k.erase(last_start(k));
  }
  // The extra byte is the closing NUL, which the zero-filled vector supplies.
  if (sizeof h + k.size() + 1 > PACKET_MAX_LEN) return {};
  std::vector<uint8_t> v(sizeof h + k.size() + 1, 0);
  PutAt(&v, 0, h);
  std::memcpy(v.data() + sizeof h, k.data(), k.size());
  return v;
}

PPacket _Build_ThProj(ADDRESS address, const rpThProj* pd, const char* key) {
  return ToPacket(Layout_ThProj(pd, key), address);
}

std::vector<uint8_t> Layout_ThLimit(uint16_t Th, uint8_t mode, int num, const int16_t* dfs,
                                    uint16_t fl) {
  // The count travels in one byte, hence the limit of 255. A null dfs is accepted when num is 0.
  if (num < 0 || num > 255 || (num > 0 && !dfs)) return {};
  // After the header come the mode byte, the count byte and 16-bit values: three of them make 2 +
  // 6 = 8 bytes.
  std::vector<uint8_t> v(sizeof(rpThLimit) + 2 + 2 * size_t(num), 0);
  rpThLimit h{RQ_THLIMIT, Th, fl};
  PutAt(&v, 0, h);
  v[sizeof h] = mode;
  v[sizeof h + 1] = uint8_t(num);
  for (int i = 0; i < num; i++) PutAt(&v, sizeof h + 2 + 2 * size_t(i), dfs[i]);
  return v;
}

PPacket _Build_ThLimit(ADDRESS address, uint16_t Th, uint8_t mode, int num, const int16_t* dfs,
                       uint16_t fl) {
  return ToPacket(Layout_ThLimit(Th, mode, num, dfs, fl), address);
}

std::vector<uint8_t> Layout_ThSort(uint16_t ThNum, uint16_t fl, const TDref* dref) {
  std::vector<uint8_t> v(sizeof(rpThSort), 0);
  rpThSort h;
  h.Code = RQ_THSORT;
  h.FormaList = fl;
  // A missing reference is sent as the null reference.
  h.Dref = dref ? *dref : static_cast<const TDref&>(CDref::NULL_DREF);
  h.ThNum = ThNum;
  PutAt(&v, 0, h);
  return v;
}

PPacket _Build_ThSort(ADDRESS address, uint16_t ThNum, uint16_t fl, const TDref* dref) {
  return ToPacket(Layout_ThSort(ThNum, fl, dref), address);
}

std::vector<uint8_t> Layout_ThNew(int num, const TDref* drefs, uint16_t fl) {
  // Zero references are allowed, even with a null pointer, and give a request of the header alone.
  if (num < 0 || (num > 0 && !drefs)) return {};
  size_t size = sizeof(rpThNew) + sizeof(TDref) * size_t(num);
  if (size > PACKET_MAX_LEN) return {};
  std::vector<uint8_t> v(size, 0);
  rpThNew h{RQ_THNEW, fl, uint16_t(num)};
  PutAt(&v, 0, h);
  if (num > 0) std::memcpy(v.data() + sizeof h, drefs, sizeof(TDref) * size_t(num));
  return v;
}

PPacket _Build_ThNew(ADDRESS address, int num, const TDref* drefs, uint16_t fl) {
  return ToPacket(Layout_ThNew(num, drefs, fl), address);
}

std::vector<uint8_t> Layout_QRunParams(int n, const char* const* params) {
  if (n <= 0 || !params) return {};
  size_t size = sizeof(::QRunParams);
  // A null parameter counts as an empty text and still takes its NUL, so later ones keep their
  // numbers: "ab", null and "c" take 3 + 1 + 2 = 6 bytes after the header.
  for (int i = 0; i < n; i++) size += (params[i] ? std::strlen(params[i]) : 0) + 1;
  if (size > PACKET_MAX_LEN) return {};
  std::vector<uint8_t> v(size, 0);
  ::QRunParams h{uint16_t(size), uint16_t(n)};
  PutAt(&v, 0, h);
  size_t off = sizeof h;
  for (int i = 0; i < n; i++) {
    size_t l = params[i] ? std::strlen(params[i]) : 0;
    if (l) std::memcpy(v.data() + off, params[i], l);
    // Steps over the NUL as well, which is already there from the zero fill.
    off += l + 1;
  }
  return v;
}

// The caller owns the block and releases it with QRunFreeParams. Null means no parameters, too
// large a block or no memory.
QRunParams* QRunPackParams(int n, const char* const* params) {
  std::vector<uint8_t> v = Layout_QRunParams(n, params);
  if (v.empty()) return nullptr;
  uint8_t* p = new (std::nothrow) uint8_t[v.size()];
  if (!p) return nullptr;
  std::memcpy(p, v.data(), v.size());
  return reinterpret_cast<QRunParams*>(p);
}

// Casts back to the byte type the array was allocated with, as delete[] requires. Null is
// accepted.
void QRunFreeParams(QRunParams* p) { delete[] reinterpret_cast<uint8_t*>(p); }
