/*
 * Binds the flow engine library at run time: it loads the library, resolves and calls
 * Tsr_flow_init with the tool, then resolves the exit, image-load and device-plugin exports. The
 * first failure is reported through a Result and the optional error text. exit() calls
 * Tsr_flow_exit at most once, and only after a successful init.
 */
#include "flowengine.h"

#include "tsr/log.h"
#include "tsr/platform.h"

FlowEngine::Result FlowEngine::bind(const QString& library, IToolInterface* tool, QString* errorText, int* initResult)
{
    // Stores the message only when the caller passed an out-pointer and returns the given result,
    // so each failure path is a single return.
    auto fail = [&](const QString& text, Result r) {
        if (errorText)
            *errorText = text;
        return r;
    };
    const QByteArray name = library.toLocal8Bit();
    m_lib = tsr_lib_load(name.constData());
    if (!m_lib) {
        const QString err = QString::fromLocal8Bit(tsr_lib_error());
        TsrOutputLog(2, "Load %s failed! %s, Tsr_Pyreline exit!", name.constData(), err.toLocal8Bit().constData());
        return fail(QStringLiteral("Load %1 failed! %2").arg(library, err), Fatal);
    }
    m_init = reinterpret_cast<Tsr_flow_init_fn>(tsr_lib_symbol(m_lib, "Tsr_flow_init"));
    if (!m_init)
        return fail(QStringLiteral("Load Tsr_flow_init failed!"), Fatal);
    const int r = m_init(tool);
    if (initResult)
        *initResult = r;
    if (r != 0) {
        TsrOutputLog(2, "Init return: %d", r);
        return fail(QStringLiteral("Tsr_flow_init failed!"), Fatal);
    }
    // Set before the remaining exports are resolved, so after a MissingExport the engine still
    // counts as initialised and exit() can still call Tsr_flow_exit if it was found.
    m_initialised = true;
    m_exit = reinterpret_cast<Tsr_flow_exit_fn>(tsr_lib_symbol(m_lib, "Tsr_flow_exit"));
    if (!m_exit)
        return fail(QStringLiteral("Load Tsr_flow_exit failed!"), MissingExport);
    m_load = reinterpret_cast<Tsr_Image_load_fn>(tsr_lib_symbol(m_lib, "Tsr_Image_load"));
    if (!m_load)
        return fail(QStringLiteral("Load Tsr_Image_load failed!"), MissingExport);
    m_plugin = reinterpret_cast<Tsr_Device_plugin_fn>(tsr_lib_symbol(m_lib, "Tsr_Device_plugin"));
    if (!m_plugin)
        return fail(QStringLiteral("Load Tsr_Device_plugin failed!"), MissingExport);
    return Bound;
}

void FlowEngine::exit()
{
    // m_exited is set before the call, so a second exit(), even one made from inside
    // Tsr_flow_exit, does nothing.
    if (m_exit && m_initialised && !m_exited) {
        m_exited = true;
        m_exit();
    }
}
