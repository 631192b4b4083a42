// Own-set texts and collation tables of the sample description, made from the own character set.
#pragma once
#include <string>

#include "dbdesc.h"

// An ISO-8859-2 text (a narrow literal of this code base) as an own-set text; characters the own
// set lacks are dropped.
std::string OwnText(const std::string& iso);

// The sample's three collation tables:
//  - Keres (8): coarse; case and accents folded, punctuation and symbols ignored (0), blanks
//  weighed;
//  - Pontos (9): case folded, accents significant, punctuation and symbols weighed;
//  - Jeles (7): Keres, with the punctuation and symbols of codes up to 83 weighed as in Pontos.
// Weights: blank 0x10, symbols 0x20 up (own-code order), digits 0x100 + 0x10 * digit, Latin letters
// 0x200 + 0x20 * (base letter - 'a') (+ the accented form's rank in Pontos), other letters 0x600
// up. Controls, markup and codes without a character weigh 0; no code weighs 0x2000.
enum class SampleCollation { Jeles, Keres, Pontos };
TConvTable MakeSampleCollation(SampleCollation kind);
