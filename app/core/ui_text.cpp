/*
 * Holds the interface texts and decides which language they are shown in. ui_language locks the
 * settings and passes the stored value to ui_language_from, which returns it untouched or else
 * builds a list of candidates from the locale variables and reduces the first one to a supported
 * code. ui_text makes its own reduction through lang_index, so callers may hand it any tag,
 * including a stored one that was never checked. The order of lang_codes ties everything together,
 * because a code's position there is the column read from each table row.
 */
#include "core/ui_text.h"
#include "text/ascii.h"

#include "core/app_state.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace quelto {
namespace {

// "en" has to stay first: ui_lang_code skips index 0 and returns "en" as its fallback. A new
// language needs a code here, a larger array in Entry and one more text in each row, in the same
// position.
constexpr std::array<std::string_view, 5> lang_codes = {"en", "vi", "ja", "ko", "zh"};

struct Entry {
    std::string_view key;
    std::array<std::string_view, 5> text; // in the order of lang_codes
};

// clang-format off
constexpr Entry table[] = {
    {"back", {"Back", "Quay lại", "戻る", "뒤로", "返回"}},
    {"bot_going", {"Quelto bot joining", "Bot Quelto sẽ tham gia", "Quelto ボットが参加予定", "Quelto 봇 참여 예정", "Quelto 机器人将加入"}},
    {"connect_calendar", {"Connect a calendar…", "Kết nối lịch…", "カレンダーを接続…", "캘린더 연결…", "连接日历…"}},
    {"download_done", {"Downloaded", "Đã tải xuống", "ダウンロードしました", "다운로드했습니다", "已下载"}},
    {"download_failed", {"Download failed", "Tải xuống thất bại", "ダウンロードに失敗しました", "다운로드에 실패했습니다", "下载失败"}},
    {"forward", {"Forward", "Tiến tới", "進む", "앞으로", "前进"}},
    {"hours_mins", {"{h} h {m} min", "{h} giờ {m} phút", "{h} 時間 {m} 分", "{h}시간 {m}분", "{h} 小时 {m} 分钟"}},
    {"in", {"in {t}", "sau {t}", "あと {t}", "{t} 후", "{t}后"}},
    {"left", {"{t} left", "còn {t}", "残り {t}", "{t} 남음", "剩余 {t}"}},
    {"mins", {"{n} min", "{n} phút", "{n} 分", "{n}분", "{n} 分钟"}},
    {"open", {"Open Quelto", "Mở Quelto", "Quelto を開く", "Quelto 열기", "打开 Quelto"}},
    {"permissions", {"Permissions…", "Quyền truy cập…", "アクセス許可…", "권한…", "权限…"}},
    {"quit", {"Quit Quelto", "Thoát Quelto", "Quelto を終了", "Quelto 종료", "退出 Quelto"}},
    {"record", {"Take notes", "Tạo ghi chú", "メモを作成", "노트 작성", "记录笔记"}},
    {"recording", {"Taking notes", "Đang tạo ghi chú", "メモ作成中", "노트 작성 중", "正在记录"}},
    {"reload", {"Reload Page", "Tải lại trang", "ページを再読み込み", "페이지 새로고침", "重新加载页面"}},
    {"settings", {"Settings…", "Cài đặt…", "設定…", "설정…", "设置…"}},
    {"show_logs", {"Show Log Files…", "Hiển thị tập tin nhật ký…", "ログファイルを表示…", "로그 파일 보기…", "显示日志文件…"}},
    {"stop", {"Stop taking notes", "Hoàn tất ghi chú", "メモ作成を終了", "노트 작성 중지", "停止记录"}},
    {"summary_ready", {"Summary ready", "Bản tóm tắt đã sẵn sàng", "要約ができました", "요약이 준비되었습니다", "摘要已生成"}},
    {"upcoming", {"Upcoming", "Sắp diễn ra", "今後の予定", "예정된 회의", "即将开始"}},
    {"update_check", {"Check for updates…", "Kiểm tra bản cập nhật…", "アップデートを確認…", "업데이트 확인…", "检查更新…"}},
    {"update_checking", {"Checking for updates…", "Đang kiểm tra bản cập nhật…", "アップデートを確認中…", "업데이트 확인 중…", "正在检查更新…"}},
    {"update_failed", {"Could not check for updates", "Không kiểm tra được bản cập nhật", "アップデートを確認できませんでした", "업데이트를 확인할 수 없습니다", "无法检查更新"}},
    {"update_installing", {"Installing the update…", "Đang cài bản cập nhật…", "アップデートをインストール中…", "업데이트 설치 중…", "正在安装更新…"}},
    {"update_latest", {"Quelto is up to date", "Quelto đã là phiên bản mới nhất", "Quelto は最新です", "Quelto가 최신 버전입니다", "Quelto 已是最新版本"}},
    {"update_to", {"Update to {v} and restart", "Cập nhật lên {v} và khởi động lại", "{v} にアップデートして再起動", "{v}(으)로 업데이트 후 다시 시작", "更新到 {v} 并重新启动"}},
    {"card_askAccess", {"Allow access", "Cấp quyền", "アクセスを許可", "접근 허용", "允许访问"}},
    {"card_body", {"Take notes from your mic and the call?", "Tạo ghi chú từ micro và âm thanh cuộc gọi?", "マイクと通話音声からメモを作成します。", "마이크와 통화 음성으로 노트를 작성합니다.", "直接提取麦克风与通话声音。"}},
    {"card_bodyAccess", {"Take notes now. Allow access so Quelto can identify the meeting and send the Quelto bot.", "Tạo ghi chú ngay. Vui lòng cấp quyền để Quelto nhận diện cuộc họp và gửi trợ lý Quelto.", "今すぐメモを作成。アクセスを許可すると会議名を取得しQuelto botを参加させられます。", "지금 노트 작성. Quelto가 회의를 확인하고 Quelto 봇을 보내도록 접근을 허용해 주세요.", "立即记录笔记。请允许访问，以便 Quelto 识别会议并发送 Quelto 机器人。"}},
    {"card_end", {"Has the meeting ended?", "Cuộc họp đã kết thúc?", "会議は終了しましたか？", "회의가 끝났나요?", "会议已经结束了吗？"}},
    {"card_endBody", {"{app} stopped mic; stopping in {n}s.", "{app} tắt micro; dừng sau {n} giây.", "{app}のマイク停止。{n}秒後に終了します。", "{app} 마이크 중단. {n}초 후 종료됩니다.", "{app} 已停用麦克风，{n} 秒后结束。"}},
    {"card_endBodyNoApp", {"Call went quiet; stopping in {n}s.", "Cuộc gọi đã im lặng; dừng sau {n} giây.", "無音が続いています。{n}秒後に終了します。", "통화가 조용합니다. {n}초 후 종료됩니다.", "通话已静音，{n} 秒后将结束。"}},
    {"card_finish", {"Finish now", "Dừng ngay", "今すぐ終了", "지금 종료", "立即结束"}},
    {"card_go", {"Take notes", "Tạo ghi chú", "メモを作成", "노트 작성", "记录笔记"}},
    {"card_join", {"Join", "Tham gia", "参加", "참석", "加入"}},
    {"card_keep", {"keep taking notes", "Tiếp tục tạo ghi chú", "メモを作成を継続", "노트 작성 계속하기", "继续记录笔记"}},
    {"card_later", {"Not now", "Để sau", "後で", "나중에", "暂不"}},
    {"card_ok", {"OK", "OK", "OK", "확인", "确定"}},
    {"card_prepare", {"Prepare", "Chuẩn bị", "準備する", "준비", "准备"}},
    {"card_sendBot", {"Send Quelto bot", "Gửi trợ lý Quelto", "Quelto bot", "Quelto 봇", "Quelto 机器人"}},
    {"card_sendBotTip", {"so you can leave the call", "để bạn có thể rời cuộc gọi", "退席してもBotがメモを作成します", "나가도 Quelto 봇이 노트를 작성합니다", "方便您随时离开通话"}},
    {"card_soon", {"{title} starts in {n} min", "{title} bắt đầu sau {n} phút", "{title}が{n}分後に始まります", "{n}분 후 {title} 시작", "{title} 将在 {n} 分钟后开始"}},
    {"card_soonBody", {"Join on {app}. Notes auto-start.", "Vào {app}. Tự động tạo ghi chú.", "{app}で参加。自動でメモを作成。", "{app}에서 참석하세요. 자동 노트 작성.", "通过 {app} 加入，自动记录笔记。"}},
    {"card_soonBodyNoApp", {"Notes auto-start when call begins.", "Tự động tạo ghi chú khi bắt đầu.", "通話開始時に自動でメモを作成します。", "통화 시작 시 자동으로 노트를 작성합니다.", "通话开始时自动记录笔记。"}},
    {"card_start", {"{app} meeting started", "Cuộc họp trên {app} đã bắt đầu", "{app}のメモを作成しますか？", "{app} 노트를 작성할까요?", "记录 {app} 笔记？"}},
    {"card_startT", {"{title} has started", "{title} đã bắt đầu", "{title}のメモを作成しますか？", "{title} 노트를 작성할까요?", "记录 {title} 笔记？"}},
    {"card_upd", {"Quelto {version} is ready", "Quelto {version} đã sẵn sàng", "Quelto {version}の準備完了", "Quelto {version} 준비 완료", "Quelto {version} 已准备就绪"}},
    {"card_updBody", {"App will restart. Notes are safe.", "Ứng dụng sẽ khởi động lại. Ghi chú an toàn.", "再起動します。メモは保存されます。", "앱이 재시작됩니다. 노트는 안전합니다.", "应用将重启。笔记已妥善保存。"}},
    {"card_updFailed", {"Update check failed", "Không thể kiểm tra cập nhật", "更新の確認に失敗しました", "업데이트 확인 실패", "无法检查更新"}},
    {"card_updFailedBody", {"Check your connection and try again.", "Vui lòng kiểm tra kết nối và thử lại.", "接続を確認して再試行してください。", "네트워크 연결을 확인하고 다시 시도하세요.", "请检查网络连接后重试。"}},
    {"card_updGo", {"Update", "Cập nhật", "更新", "업데이트", "更新"}},
    {"card_updLater", {"Not now", "Để sau", "後で", "나중에", "暂不更新"}},
    {"card_updLatest", {"Quelto is up to date", "Quelto đã là bản mới nhất", "Queltoは最新です", "Quelto가 최신 버전입니다", "Quelto 已是最新版本"}},
    {"card_updLatestBody", {"You are on the latest version, {version}.", "Bạn đang dùng phiên bản mới nhất, {version}.", "最新バージョン（{version}）をご利用中。", "최신 버전({version})을 사용 중입니다.", "您使用的是最新版本 {version}。"}},
};
// clang-format on
static_assert(std::size(table) == 55);

// ui_lang_code returns nothing but members of lang_codes, so the search always succeeds and the
// result is a valid column, 0 to 4. For example "ja_JP" becomes "ja" and gives 2, while "de"
// becomes "en" and gives 0.
size_t lang_index(std::string_view tag) {
    std::string code = ui_lang_code(tag);
    return static_cast<size_t>(std::ranges::find(lang_codes, code) - lang_codes.begin());
}

// de_DE.UTF-8 -> de-DE
std::string normalise_tag(std::string_view value) {
    // Cuts at whichever of "." and "@" comes first, so "zh_CN@pinyin" becomes "zh_CN". With
    // neither present, find_first_of returns npos and the whole value is kept.
    std::string tag(value.substr(0, value.find_first_of(".@")));
    std::ranges::replace(tag, '_', '-');
    return tag;
}

} // namespace

// Expects a plain tag. It splits at "_" and "-" only, so a raw locale value like "ja.UTF-8" would
// come out as "en"; environment values go through normalise_tag first.
std::string ui_lang_code(std::string_view tag) {
    // "zh-Hans-CN" is cut at index 2 to "zh". A tag with no separator is compared whole, which is
    // why "vie" does not match "vi".
    std::string_view primary = tag.substr(0, tag.find_first_of("_-"));
    for (size_t i = 1; i < lang_codes.size(); ++i)
        if (primary == lang_codes[i]) return std::string(lang_codes[i]);
    return "en";
}

// Scans the table in order and compares keys byte by byte. The returned view points at a string
// literal, so nothing is copied and an unknown key costs a full scan before the empty view comes
// back.
std::string_view ui_text(std::string_view lang, std::string_view key) {
    size_t index = lang_index(lang);
    for (const auto& entry : table)
        if (entry.key == key) return entry.text[index];
    return {};
}

std::string ui_language_from(const std::optional<std::string>& stored) {
    // Tests whether a value is present, not whether it is useful: an empty or unsupported stored
    // string is returned as it is, and ui_text later treats it as English.
    if (stored) return *stored;
    std::vector<std::string> candidates;
    // Keeps the order of first appearance and drops repeats, so LC_ALL "ja_JP.UTF-8" and LANG
    // "ja_JP" leave a single "ja-JP".
    auto add = [&](std::string tag) {
        if (std::ranges::find(candidates, tag) == candidates.end()) candidates.push_back(std::move(tag));
    };
    // An empty LANGUAGE is treated like an unset one. The view below points into the environment's
    // own storage, and normalise_tag copies each piece before it is kept.
    if (const char* language = detail::utf8_env("LANGUAGE"); language && *language) {
        std::string_view rest = language;
        // Empty pieces are kept. For ":vi" the colon is at 0, so "" is added first, then "vi", and
        // the front candidate ends up as "en".
        while (true) {
            size_t colon = rest.find(':');
            add(normalise_tag(rest.substr(0, colon)));
            // Has to come before the prefix is removed: npos + 1 wraps to 0, so the last piece
            // would be read again forever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The order is the precedence: LC_ALL before LC_MESSAGES before LANG, and all of them after
    // LANGUAGE because they are appended later.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = detail::utf8_env(name); value && *value) add(normalise_tag(value));
    // Lowercasing is needed because ui_lang_code is case-sensitive: "VI_VN" arrives as "VI-VN" and
    // matches only as "vi-vn". Just the front candidate is used, so an unsupported first choice
    // gives "en" even when a supported one follows. With no candidates the empty string also gives
    // "en", as do "C" and "POSIX".
    const std::string first = qtext::ascii_lower(candidates.empty() ? std::string() : candidates.front());
    return ui_lang_code(first);
}

std::string ui_language(AppState& state) {
    // The settings lock is held for the whole decision.
    auto settings = state.settings_state.lock();
    // The setting is read by reference while the guard is alive, and the result is a string of its
    // own, so the caller can use it after the lock is released.
    return ui_language_from(settings->lang);
}

} // namespace quelto
