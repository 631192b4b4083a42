// Texts of the client, path helpers and own-set text helpers (cltexts.h).
#include "cltexts.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vkexcept.h"

namespace {

// Looks up the texts for exit codes, client errors, server errors and errno values, and holds
// small helpers for paths and for characters of own-set text. Exit and client codes are sparse, so
// they are searched in lists of pairs; server codes are dense and index two arrays directly. A
// code without a row falls back to a text holding its number, while ServerErrorName returns null
// and leaves the fallback to its caller. A static object hooks the server and client lookups into
// the exception texts before main runs.
std::string Unknown(unsigned code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "hibakód:%u", code);
  return buf;
}

// The rows need no order, as both lookups scan from the front; with a duplicate code the first row
// wins.
struct CodeText {
  int Code;
  const char* Text;
};

// Gaps are allowed: 11 and 13 have no row, so 11 gives "hibakód:11". Codes are signed because the
// exception results are negative.
const CodeText kExitTexts[] = {
    {0, "Sikeres"},
    {1, "A folyamat külső jelzésre leállt"},
    {2, "Leállítva"},
    {3, "Inicializációs hiba"},
    {4, "Signal inicializációs hiba"},
    {5, "Nem lehet kapcsolódni a szerverhez"},
    {6, "Bejelentkezési hiba"},
    {7, "Hiba a parancssori paraméterek feldolgozásakor"},
    {8, "A súgó lekérdezésre került"},
    {9, "Hiba az adatbázis leírás betöltése közben"},
    {10, "A pid file írása sikertelen"},
    {12, "A paraméterrekordok betöltése sikertelen"},
    {14, "Egyéb hiba lépett fel"},
    {15, "Hálózati hiba lépett fel"},
    {64, "A program egy példánya már fut"},
    {-1, "network_exception kivétel lett dobva"},
    {-2, "runtime_exception kivétel lett dobva"},
    {-3, "varkona_exception kivétel lett dobva"},
    {-4, "bad_alloc_exception kivétel lett dobva"},
    {-5, "std_exception kivétel lett dobva"},
    {-6, "Nem kezelt kivétel lett dobva"},
    {-7, "Ismeretlen kivétel lett dobva"},
    {-8, "signal_exception kivétel lett dobva"},
    {-30, "Nem lehet kapcsolódni a szerverhez"},
    {-31, "Egy rendszerobjektumnak nem küldhető üzenet"},
    {-32, "Hiba egy rendszerobjektum létrehozása során"},
};

const CodeText kClientErrorTexts[] = {
    {129, "Nincs elég memória a pakli foglalásához"},
    {130, "A küldés sikertelen"},
    {131, "Nincs elég erőforrás a kérés teljesítéséhez"},
    {132, "Kliens tranzakciós hiba"},
};

// Codes 0..162 (162 has no text) and 200..224.
const char* const kServerErrors[] = {
    "Nincs hiba",
    "DOS: rossz funkció kód",
    "DOS: nincs ilyen file",
    "DOS: nincs ilyen path",
    "DOS: nincs ilyen handle",
    "DOS: tiltott elérés",
    "DOS: rossz handle",
    "DOS: memória hiba",
    "DOS: nincs memória",
    "DOS: rossz cím",
    "DOS: rossz környezet",
    "DOS: rossz formátum",
    "DOS: rossz elérési mód",
    "DOS: rossz adat",
    "DOS: ???",
    "DOS: rossz drive",
    "DOS: aktuális directory",
    "DOS: ugyanaz a meghajtó",
    "DOS: nincs több file",
    "DOS: védett",
    "DOS: rossz egység",
    "DOS: Nem üzemkész",
    "DOS: parancs",
    "DOS: adathiba",
    "DOS: kérés",
    "DOS: file pozícionálás",
    "DOS: rossz média",
    "DOS: szektor hiba",
    "DOS: papír kifogyott",
    "DOS: file írás hiba",
    "DOS: file olvasás hiba",
    "DOS: általános hiba",
    "DOS: file létezik",
    "DOS: egyéb hiba",
    "<max qvfile errno>",
    "Adatbázis módosítás letiltva",
    "FR: rossz luk nyilvántartó tábla",
    "FR: rossz luk láncolás",
    "FR: rossz fejléc típus",
    "FR: rossz rekord lezáró",
    "FR: rossz rekord azonosító",
    "FR: kicsi hely luk felvételre",
    "FR: XREF-et nem találja",
    "FR: XREF tábla bővítési hiba",
    "FR: XREF törlése sikertelen",
    "FR: XREF olvasása sikertelen",
    "FR: XREF írása sikertelen",
    "FR: XREF túl nagy index",
    "FR: XREF eltérő paraméterek",
    "FR: XREF tábla maximális",
    "Törölt rekord",
    "FR: rossz rekord pozíció",
    "FR: nincs több rekord",
    "FR: luklánc",
    "FR: luklánc",
    "FR: luklánc",
    "FR: luklánc",
    "FR: luklánc",
    "FR: nagyobb a luk",
    "FR: rossz előző luk lezárás",
    "FR: XREF adat hiba",
    "FR: XREF adat méret",
    "FR: file vége utáni olvasás",
    "FR: file vége",
    "<max var rec no>",
    "FF: rossz file sorszám",
    "FF: túl sok file",
    "FF: rossz file típus",
    "<max file no errno>",
    "LF: rossz file szám",
    "LF: már megnyitott file",
    "Hivatkozott rekord nem törölhető !",
    "LF: file már lezárva",
    "<max log errno>",
    "RL: Nincs elég memória",
    "RL: túl sok lock",
    "RL: nem lock-olt rekord",
    "RL: rossz lock kérés",
    "RL: LOCK-olt rekord írási kísérlet",
    "RL: rekord megváltozott",
    "RL: rekord törlődött",
    "RL: rossz rekord verzió",
    "Egyéb lock hiba",
    "Nincs találat",
    "Ilyen kulcs már létezik",
    "Kulcs kezelési hiba",
    "Egyéb indexfájl hiba",
    "AL: max. mélység ",
    "AL: rekord olvasás",
    "AL: rekord típus",
    "AL: főmező",
    "AL: üres szelet",
    "<max alias errno>",
    "<max fab errno>",
    "Rossz modul törzs (file sérült)",
    "Nincs adatbázis",
    "Nem megfelelő adatfile-beli rekord",
    "Nem lehet kilépni, amíg a nyomtatás folyik",
    // 98 and 99 are spelt as the system has always shown them.
    "Nyomtató nem mžködik",
    "Soros vonal nem mžködik",
    "Nincs nyomtató definíció",
    "Nagyon sok rekord végignézése szükséges",
    "Lebegő pontos számolási hiba",
    "Nincs megadva modul név",
    "Kritikus file hiba",
    "File hiba",
    "Saját magára nem mutathat",
    "A rekordra hivatkoznak",
    "Naplózási hiba",
    "Nincs adatbázis leírás",
    "Sérült az adatbázis",
    "Rossz adatbázis kor",
    "Túl sok rekord",
    "Rossz rekord",
    "Megtelt a diszk",
    "Ugyanaz a file",
    "Rossz keresőkérdés",
    "Rossz adatfile név",
    "Rossz index név",
    "Rossz rekord tipus név",
    "Rossz mezőnév",
    "Nincsenek betöltve mezőnevek",
    "Rossz mező sorszám",
    "Nem definiált halmaz",
    "Fel nem használt halmaz",
    "Elveszik a halmaz",
    "Túl bonyolult keresőkérdés",
    "Paraméterek nem folytonosak",
    "Nincs ilyen halmaz",
    "Rossz mező tipus",
    "Adatbázis mentés sikertelen",
    "Rossz tranzakció elem",
    "Rossz paraméter szám",
    "Rossz szerver kérés",
    "EMS, XMS hiba",
    "Cache err 1",
    "Cache err 2",
    "Cache elfelejtve",
    "Tranz fogad hiba",
    "Tranz 2 hiba",
    "Eltérő program verziók",
    "QVMOKKA nem megy",
    "Mezőérték kötelező",
    "Érvénytelen formátum",
    "Nem megengedett műveleti jel",
    "A keresőkérdés verziója eltérő",
    "Rekord módosítási hiba",
    "Ismétlődés megadása kötelező",
    "Az index a határokon kívülre mutat",
    "A mező nincs kitöltve",
    "A rekord lekérdezése sikertelen",
    "A mező nem ismételhető",
    "Hiba a halmaz ellenőrzése során",
    "Hiba a halmaz ellenőrzése során [2]",
    "Hiba a halmaz ellenőrzése során [3]",
    "Hiba a halmaz ellenőrzése során [4]",
    "Hiba a halmaz ellenőrzése során [5]",
    "Hiba a halmaz ellenőrzése során [6]",
    "Hiba a halmaz ellenőrzése során [7]",
    "Hiba a halmaz ellenőrzése során [8]",
    "+10",
    "+11",
    nullptr,
};
// The position in the array is the code, so a text inserted or removed in the middle would shift
// every later code. The count must also agree with the bound 163 in ServerErrorName, which is the
// only check before indexing.
static_assert(sizeof(kServerErrors) / sizeof(kServerErrors[0]) == 163, "codes 0..162");

// Entry i belongs to code 200 + i: code 201 reads entry 1, "Nincs elég memória".
const char* const kServerErrors200[] = {
    "e0",
    "Nincs elég memória",
    "Szerver nem működik",
    "Szerver nem válaszol",
    "Nincs ilyen modul",
    "Szerver 10 perc múlva kilép",
    "Szerver 5 perc múlva kilép",
    "Szerver kilépett",
    "Egyéb hiba",
    "Memória felülírás",
    "Nincs bejelentkezve",
    "Túl sok felhasználó",
    "Szerver hiba miatt kilépett",
    "Szerver dátum / idő más",
    "Szerver verzió különböző",
    "Másik könyvtár szervere",
    "Egyéb kliens hiba",
    "Nem várt válasz",
    "Másik szerver indult, a program most kilép",
    "Leállítva",
    "Dataref nincs megadva",
    "Érvénytelen paraméter lett átadva",
    "e1",
    "e2",
    "e3",
};
// Keeps the array in step with the range 200..224 that ServerErrorName accepts; a shorter array
// would be read past its end.
static_assert(sizeof(kServerErrors200) / sizeof(kServerErrors200[0]) == 25, "codes 200..224");

// The exception texts use the table once it is linked in.
struct InstallErrorTexts {
  // Fills only hooks that are still null, so one installed earlier stays in force.
  InstallErrorTexts() {
    if (!VarkonaErrorTextHook) VarkonaErrorTextHook = ServerErrorText;
    if (!NetworkErrorTextHook)
      NetworkErrorTextHook = [](unsigned code) { return ClientErrorText(code); };
  }
} g_install;

}  // namespace

std::string ExitCodeText(int code) {
  for (const CodeText& e : kExitTexts)
    if (e.Code == code) return e.Text;
  return Unknown(unsigned(code));
}

std::string ClientErrorText(unsigned code) {
  for (const CodeText& e : kClientErrorTexts)
    if (unsigned(e.Code) == code) return e.Text;
  return Unknown(code);
}

// Null is a normal answer here: for 163..199, for anything above 224, and for 162, whose table
// entry is itself null. Callers must test the result before using it as a string.
const char* ServerErrorName(unsigned code) {
  if (code < 163) return kServerErrors[code];
  if (code >= 200 && code <= 224) return kServerErrors200[code - 200];
  return nullptr;
}

// The number stays visible beside the text: 201 gives "Nincs elég memória (201)", while a code
// without a text, such as 162, gives just "162".
std::string ServerErrorText(unsigned code) {
  const char* t = ServerErrorName(code);
  if (!t) return std::to_string(code);
  return std::string(t) + " (" + std::to_string(code) + ")";
}

std::string ErrnoText(int err) {
  // Scratch space that strerror_r may leave unwritten when it returns a constant string, so it
  // must not be read in place of the result. The text is copied into the returned string because
  // it may lie in this local buffer.
  char buf[256];
  const char* t = strerror_r(err, buf, sizeof buf);  // GNU form: the text is the return value
  return t ? t : "";
}

// Returns the path's length, or 0 when there is no buffer or the link cannot be read. The first
// parameter is ignored.
int GetExePath(void*, char* buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", int(getpid()));
  // readlink writes no terminator, so the zero fill supplies it for a path shorter than the buffer
  // and leaves an empty string on failure.
  std::memset(buffer, 0, length);
  ssize_t n = readlink(link, buffer, length);
  // Needed when the path fills the whole buffer and has overwritten every zero; its last character
  // is then lost.
  buffer[length - 1] = 0;
  if (n < 0) return 0;
  return int(size_t(n) > length ? length : size_t(n));
}

// Cuts the path at its last slash, in place, and drops the slash too: "/usr/bin/prog" becomes
// "/usr/bin" with result 0. Without a slash the path becomes empty and the result is 1; "/prog"
// also becomes empty, but with result 0.
int StripFileName(char* path) {
  if (!path) return 1;
  char* slash = std::strrchr(path, '/');
  if (slash) {
    *slash = 0;
    return 0;
  }
  path[0] = 0;
  return 1;
}

// Counts ch in text where byte 3 is a prefix that forms one character with the byte after it. For
// the bytes 41 03 41 (hex), ch 0x41 is found once and ch 256 + 0x41 = 321 once.
uint16_t CountCwiChar(const char* text, int ch) {
  if (!text) return 0;
  uint16_t n = 0;
  // Bytes are read as signed, so one from 0x80 up is negative: a plain 0xE9 matches ch -23, not
  // 233.
  for (const signed char* p = reinterpret_cast<const signed char*>(text); *p; ++p) {
    int c = *p;
    // The p[1] test keeps a prefix at the very end from stepping over the terminator; such a lone
    // 3 is compared as itself.
    if (c == 3 && p[1]) {
      ++p;
      c = 256 + *p;
    }
    if (c == ch) ++n;
  }
  return n;
}

// From 0x50 up, setting the lowest bit gives the upper-case code: 0x50 becomes 0x51, 0x51 stays,
// and 0x4F is returned unchanged. Only the low byte is tested, so a prefixed 0x150 becomes 0x151
// and keeps its 256.
int UserToUpperCh(int ch) { return (ch & 0xFF) >= 0x50 ? (ch | 1) : ch; }
