<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>panel</name>
    <message>
        <source>runs</source>
        <translation>em execução</translation>
    </message>
    <message>
        <source>enabled</source>
        <translation>pronta</translation>
    </message>
    <message>
        <source>blocked</source>
        <translation>bloqueada</translation>
    </message>
    <message>
        <source>idle</source>
        <translation>ociosa</translation>
    </message>
    <message>
        <source>waiting for the program</source>
        <translation>aguardando o programa</translation>
    </message>
    <message>
        <source>Default (Space)</source>
        <translation>Padrão (Espaço)</translation>
    </message>
    <message>
        <source>Run free (r)</source>
        <translation>Rodar solto (r)</translation>
    </message>
    <message>
        <source>Next choice (c)</source>
        <translation>Próxima escolha (c)</translation>
    </message>
    <message>
        <source>Next snapshot (s)</source>
        <translation>Próximo retrato (s)</translation>
    </message>
    <message>
        <source>Undo (u)</source>
        <translation>Desfazer (u)</translation>
    </message>
    <message>
        <source>Threads</source>
        <translation>Threads</translation>
    </message>
    <message>
        <source>Who goes next</source>
        <translation>Quem roda agora</translation>
    </message>
    <message>
        <source>The shared record: each member&apos;s value, in the colour of the writer whose id it is</source>
        <translation>O registro compartilhado: o valor de cada campo, na cor da thread cujo id ele guarda</translation>
    </message>
    <message>
        <source>%1: be the scheduler</source>
        <translation>%1: você é o escalonador</translation>
    </message>
    <message>
        <source>Step %1 at %2 ms</source>
        <translation>Passo %1, aos %2 ms</translation>
    </message>
    <message>
        <source>Running to the first decision</source>
        <translation>Rodando até a primeira decisão</translation>
    </message>
    <message>
        <source>   (default: Space)</source>
        <translation>   (padrão: Espaço)</translation>
    </message>
    <message>
        <source>no thread&apos;s id</source>
        <translation>id de nenhuma thread</translation>
    </message>
    <message>
        <source>not known yet: the record is the data that more than one thread writes</source>
        <translation>ainda não se sabe: o registro é o dado que mais de uma thread escreve</translation>
    </message>
    <message>
        <source> %1&apos;s id </source>
        <translation> id de %1 </translation>
    </message>
    <message>
        <source> no thread&apos;s id </source>
        <translation> id de nenhuma thread </translation>
    </message>
    <message>
        <source>the program has ended</source>
        <translation>o programa terminou</translation>
    </message>
    <message>
        <source>Your turn: 1 to %1 picks a thread, Space the default, c to the next choice, s to the next snapshot, r runs free, u undoes</source>
        <translation>Sua vez: de 1 a %1 escolhe uma thread, Espaço fica com a padrão, c vai até a próxima escolha, s até o próximo retrato, r roda solto, u desfaz</translation>
    </message>
    <message>
        <source>The run has ended</source>
        <translation>A execução terminou</translation>
    </message>
    <message>
        <source>running until the next choice; presses for the program go to its dialog, not to this panel</source>
        <translation>rodando até a próxima escolha; os cliques para o programa vão para o diálogo dele, não para este painel</translation>
    </message>
    <message>
        <source>thread-demos-panel: cannot start the window system: %1</source>
        <translation>thread-demos-panel: não foi possível iniciar o sistema de janelas: %1</translation>
    </message>
    <message>
        <source>usage: thread-demos-panel --socket-fd N</source>
        <translation>uso: thread-demos-panel --socket-fd N</translation>
    </message>
    <message>
        <source>thread-demos-panel: --socket-fd %1: not an open socket</source>
        <translation>thread-demos-panel: --socket-fd %1: não é um socket aberto</translation>
    </message>
    <message>
        <source>thread-demos-panel: cannot open the display: DISPLAY is not set</source>
        <translation>thread-demos-panel: não foi possível abrir a tela: DISPLAY não está definida</translation>
    </message>
    <message>
        <source>thread-demos-panel: ignored line %1 (&quot;%2&quot;): %3</source>
        <translation>thread-demos-panel: linha %1 ignorada (&quot;%2&quot;): %3</translation>
    </message>
    <message>
        <source>longer than %1 bytes</source>
        <translation>mais longa que %1 bytes</translation>
    </message>
    <message>
        <source>not UTF-8 text, or control bytes in it</source>
        <translation>não é texto UTF-8, ou tem bytes de controle</translation>
    </message>
    <message>
        <source>&quot;%1&quot; takes %2 fields, not %3</source>
        <translation>&quot;%1&quot; leva %2 campos, não %3</translation>
    </message>
    <message>
        <source>a second hello</source>
        <translation>um segundo hello</translation>
    </message>
    <message>
        <source>the program speaks protocol version %1, this panel version %2</source>
        <translation>o programa fala a versão %1 do protocolo, este painel a versão %2</translation>
    </message>
    <message>
        <source>hello names no program</source>
        <translation>o hello não diz o nome do programa</translation>
    </message>
    <message>
        <source>before hello</source>
        <translation>antes do hello</translation>
    </message>
    <message>
        <source>after end</source>
        <translation>depois do end</translation>
    </message>
    <message>
        <source>a frame is x, y, width and height in pixels</source>
        <translation>uma moldura é x, y, largura e altura em pixels</translation>
    </message>
    <message>
        <source>a step is a number from 1</source>
        <translation>um passo é um número a partir de 1</translation>
    </message>
    <message>
        <source>a clock is milliseconds, such as 1000.250</source>
        <translation>um relógio é em milissegundos, como 1000.250</translation>
    </message>
    <message>
        <source>&quot;%1&quot; outside a step</source>
        <translation>&quot;%1&quot; fora de um passo</translation>
    </message>
    <message>
        <source>a thread without a name</source>
        <translation>uma thread sem nome</translation>
    </message>
    <message>
        <source>a thread&apos;s state is runs, enabled, blocked or idle</source>
        <translation>o estado de uma thread é runs, enabled, blocked ou idle</translation>
    </message>
    <message>
        <source>choice %1 where choice %2 comes next</source>
        <translation>escolha %1 onde vem a escolha %2</translation>
    </message>
    <message>
        <source>a choice without a thread</source>
        <translation>uma escolha sem thread</translation>
    </message>
    <message>
        <source>member %1 where member %2 comes next</source>
        <translation>membro %1 onde vem o membro %2</translation>
    </message>
    <message>
        <source>a member&apos;s value is a signed 32-bit number</source>
        <translation>o valor de um membro é um número de 32 bits com sinal</translation>
    </message>
    <message>
        <source>ask with no choice to make</source>
        <translation>ask sem escolha a fazer</translation>
    </message>
    <message>
        <source>the default is one of the choices 1 to %1</source>
        <translation>o padrão é uma das escolhas de 1 a %1</translation>
    </message>
    <message>
        <source>not a line of the protocol</source>
        <translation>não é uma linha do protocolo</translation>
    </message>
    <message>
        <source>no decision is asked now</source>
        <translation>nenhuma decisão está sendo pedida agora</translation>
    </message>
    <message>
        <source>there is no choice %1</source>
        <translation>não existe a escolha %1</translation>
    </message>
    <message>
        <source>nothing to undo: no decision has been taken</source>
        <translation>nada a desfazer: nenhuma decisão foi tomada ainda</translation>
    </message>
</context>
</TS>
