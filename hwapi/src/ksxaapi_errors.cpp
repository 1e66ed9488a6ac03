// Module client library: error texts. Written here in UTF-8 and handed out in
// Windows-1251, the code page callers expect.
#include "ksxaapi.h"

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Cyrillic А..я, Ё, ё and ASCII are all the texts use; anything else becomes '?'.
std::string toCp1251(const char *utf8)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    while (*p) {
        std::uint32_t cp;
        if (*p < 0x80) {
            cp = *p++;
        } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            cp = std::uint32_t(*p & 0x1F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else {
            // Longer sequences never occur in these texts; skip the lead byte.
            cp = '?';
            ++p;
            while ((*p & 0xC0) == 0x80)
                ++p;
        }
        if (cp < 0x80)
            out += char(cp);
        else if (cp >= 0x410 && cp <= 0x44F)
            out += char(0xC0 + (cp - 0x410));
        else if (cp == 0x401)
            out += char(0xA8);
        else if (cp == 0x451)
            out += char(0xB8);
        else
            out += '?';
    }
    return out;
}

const char *const kTexts[] = {
    /* 0 */ "Нет ошибки",
    /* 1 */ "Неверный параметр вызова",
    /* 2 */ "Соединение с модулем не открыто",
    /* 3 */ "Нет связи со службой крейтов",
    /* 4 */ "Связь со службой крейтов потеряна",
    /* 5 */ "Служба крейтов не ответила вовремя",
    /* 6 */ "Неверный ответ службы крейтов",
    /* 7 */ "Крейт не найден",
    /* 8 */ "Крейт недоступен",
    /* 9 */ "В слоте нет модуля",
    /* 10 */ "В слоте установлен модуль другого типа",
    /* 11 */ "Модуль занят другим соединением",
    /* 12 */ "Недопустимая конфигурация АЦП",
    /* 13 */ "АЦП не настроен",
    /* 14 */ "Сбор данных не запущен",
    /* 15 */ "Сбор данных уже идёт",
    /* 16 */ "Данные не соответствуют таблице логических каналов",
    /* 17 */ "Переполнение буфера: часть отсчётов потеряна",
    /* 18 */ "Сбой при приёме данных от модуля",
    /* 19 */ "Модуль не отвечает",
    /* 20 */ "Служба крейтов отклонила запрос",
};
constexpr int kTextCount = int(sizeof kTexts / sizeof kTexts[0]);
const char *const kUnknown = "Неизвестная ошибка";

struct Converted
{
    Converted()
    {
        for (int i = 0; i < kTextCount; ++i)
            texts[i] = toCp1251(kTexts[i]);
        unknown = toCp1251(kUnknown);
    }
    std::string texts[kTextCount];
    std::string unknown;
};

const Converted &converted()
{
    // Built once (thread-safe) and never destroyed, so returned pointers stay
    // valid for the life of the process, even in exit handlers.
    static const Converted *c = new Converted;
    return *c;
}

} // namespace

extern "C" const char *KSXA_GetErrorString(int code)
{
    // KSXA_Recv reports errors negated; both forms name the same error.
    const int index = code == INT_MIN ? -1 : (code < 0 ? -code : code);
    const Converted &c = converted();
    if (index >= 0 && index < kTextCount)
        return c.texts[index].c_str();
    return c.unknown.c_str();
}
